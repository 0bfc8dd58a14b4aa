/*
 * Checks how parseScenario turns one line of text into a Scenario: chips separated by spaces, then
 * options separated by semicolons. The result carries both a scenario and an error, and an empty
 * error means success, so the tests look at the error before indexing into the chips. On failure
 * the error quotes the offending token and no chips are returned.
 */
#include <gtest/gtest.h>

#include "devsim/scenario_text.h"

namespace devsim {
namespace {

TEST(ScenarioText, TheExampleScenario) {
    const auto parsed =
        parseScenario("2f24:0001:03b0 0351:0001:0377@0101 0351:0001:0064@0100;plug=200");
    ASSERT_EQ(parsed.error, "");
    const Scenario& s = parsed.scenario;
    ASSERT_EQ(s.chips.size(), 3u);
    EXPECT_EQ(s.chips[0].vendorId, 0x2F24);
    EXPECT_EQ(s.chips[0].productId, 0x0001);
    EXPECT_EQ(s.chips[0].chipId, 0x03B0);
    // This chip has no @ part, so it gets the default word.
    EXPECT_EQ(s.chips[0].protocolWord, 0x0235);
    EXPECT_EQ(s.chips[1].chipId, 0x0377);
    EXPECT_EQ(s.chips[1].protocolWord, 0x0101);
    EXPECT_EQ(s.chips[2].protocolWord, 0x0100);
    EXPECT_EQ(s.plugDelay.count(), 200);
    EXPECT_EQ(s.latency.count(), 0);
    EXPECT_EQ(s.rebootTime.count(), 0);
    EXPECT_FALSE(s.sequential || s.allOk || s.controller || !s.dumpDir.empty() || s.replug);
}

TEST(ScenarioText, EveryOption) {
    // Mixes upper and lower case, short numbers without leading zeros, spaces around an option and
    // a closing semicolon. The space inside the dump path must be kept.
    const auto parsed = parseScenario(
        "2F24:1:3B0@235 0351:0001:0064; sequential ;latency=usb-fs;fault=3b0:checksum:7;"
        "fault=0064:finish;dump=/tmp/x y;ctrl=0f0d:018e:5:1;allok;replug=250;reboot=4000;");
    ASSERT_EQ(parsed.error, "");
    const Scenario& s = parsed.scenario;
    EXPECT_EQ(s.chips[0].chipId, 0x03B0);
    EXPECT_EQ(s.chips[0].productId, 0x0001);
    EXPECT_EQ(s.plugDelay.count(), 300);  // the default
    EXPECT_TRUE(s.sequential);
    EXPECT_TRUE(s.allOk);
    // The named speed stands for a number: usb-fs gives the same field as latency=1000 would.
    EXPECT_EQ(s.latency.count(), 1000);
    ASSERT_EQ(s.faults.size(), 2u);
    // Written as 3b0 in the fault and 3B0 in the chip list; they match by value, not by text.
    EXPECT_EQ(s.faults[0].chipId, 0x03B0);
    EXPECT_EQ(s.faults[0].fault.point, FaultPoint::kChecksum);
    EXPECT_EQ(s.faults[0].fault.block, 7u);
    EXPECT_EQ(s.faults[1].fault.point, FaultPoint::kFinish);
    // Without a third part the block stays unset, which differs from block 0.
    EXPECT_FALSE(s.faults[1].fault.block);
    EXPECT_EQ(s.dumpDir, "/tmp/x y");
    ASSERT_TRUE(s.controller);
    EXPECT_EQ(s.controller->vendorId, 0x0F0D);
    EXPECT_EQ(s.controller->productId, 0x018E);
    EXPECT_EQ(s.controller->usage, 5);
    EXPECT_EQ(s.controller->usagePage, 1);
    EXPECT_EQ(s.controller->reportLatency.count(), 1000);
    ASSERT_TRUE(s.replug);
    EXPECT_EQ(s.replug->count(), 250);
    EXPECT_EQ(s.rebootTime.count(), 4000);

    EXPECT_EQ(parseScenario("1:1:1;latency=250").scenario.latency.count(), 250);
    EXPECT_EQ(parseScenario("1:1:1;plug=0").scenario.plugDelay.count(), 0);
    // Each name is parsed and turned back into text, so the two directions cannot drift apart. The
    // fault names chip 1 because it must refer to a chip in the scenario.
    for (auto point : {"no-info", "begin", "chunk", "setup", "program", "verify-write", "checksum",
                       "unplug", "hang", "finish"}) {
        const auto p = parseScenario(std::string("1:1:1;fault=1:") + point);
        ASSERT_EQ(p.error, "") << point;
        EXPECT_EQ(faultPointName(p.scenario.faults[0].fault.point), point);
    }
}

TEST(ScenarioText, BadTextsNameTheBadToken) {
    // Pairs of text and expected token. Some are well formed but still refused: a chip listed
    // twice in different case, a chip id over 16 bits, a fault for a chip that is not listed, and
    // a block number on finish.
    const std::pair<const char*, const char*> cases[] = {
        {"", "\"\""},
        {";plug=0", "\"\""},
        {"2f24:0001", "\"2f24:0001\""},
        {"2f24:0001:03b0:7", "\"2f24:0001:03b0:7\""},
        {"2f24:0001:03g0", "\"2f24:0001:03g0\""},
        {"2f24:0001:103b0", "\"2f24:0001:103b0\""},
        {"2f24::03b0", "\"2f24::03b0\""},
        {"2f24:0001:03b0@", "\"2f24:0001:03b0@\""},
        {"2f24:0001:03b0 2f24:0001:03B0", "\"2f24:0001:03B0\""},
        {"2f24:0001:03b0;plug=fast", "\"plug=fast\""},
        {"2f24:0001:03b0;plug=-1", "\"plug=-1\""},
        {"2f24:0001:03b0;plug", "\"plug\""},
        {"2f24:0001:03b0;replug", "\"replug\""},
        {"2f24:0001:03b0;replug=soon", "\"replug=soon\""},
        {"2f24:0001:03b0;reboot=600001", "\"reboot=600001\""},
        {"2f24:0001:03b0;latency=usb-hs", "\"latency=usb-hs\""},
        {"2f24:0001:03b0;sequential=1", "\"sequential=1\""},
        {"2f24:0001:03b0;fault=03b0:explode", "\"fault=03b0:explode\""},
        {"2f24:0001:03b0;fault=0377:begin", "\"fault=0377:begin\""},
        {"2f24:0001:03b0;fault=03b0:begin:x", "\"fault=03b0:begin:x\""},
        {"2f24:0001:03b0;fault=03b0:finish:3", "\"fault=03b0:finish:3\""},
        {"2f24:0001:03b0;fault=03b0", "\"fault=03b0\""},
        {"2f24:0001:03b0;dump=", "\"dump=\""},
        {"2f24:0001:03b0;ctrl=0f0d:018e:5", "\"ctrl=0f0d:018e:5\""},
        {"2f24:0001:03b0;allok;turbo", "\"turbo\""},
    };
    for (const auto& [text, token] : cases) {
        SCOPED_TRACE(text);
        const auto parsed = parseScenario(text);
        // The quotes are part of the match, so "plug" is not satisfied by a message about
        // "replug".
        EXPECT_NE(parsed.error.find(token), std::string::npos) << parsed.error;
        // Chips parsed before a bad option must not leak out, or a caller could start half a
        // scenario.
        EXPECT_TRUE(parsed.scenario.chips.empty());
    }
}

}  // namespace
}  // namespace devsim
