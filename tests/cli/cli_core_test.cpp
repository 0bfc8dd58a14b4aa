#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "block_count.h"
#include "catalog.h"
#include "device_choice.h"
#include "events.h"
#include "program_log.h"
#include "progress_view.h"
#include "terminal_shell.h"

namespace tervane::flash {
namespace {

using namespace std::chrono_literals;

// Variant indexes, for readable tables.
constexpr int xbox_black = 0, xbox_blue = 1, xbox_green = 2, xbox_dongle_black = 3, ps_black = 5,
              ps_red = 6;

struct ChoiceCase {
    const char* name;
    std::vector<int> connected;
    int requested;
    int simulated;
    int expected;        // -1: refused
    const char* reason;  // a part of the refusal
};

TEST(ChooseVariant, NamesTheDeviceOrRefusesWithAReason) {
    // A simulated xbox_black is reported by xbox_black, xbox_blue and ps_black
    // (chip 0377 at 0351:0001 is on all three lists).
    const std::vector<int> blackReports{xbox_black, xbox_blue, ps_black};
    const ChoiceCase cases[] = {
        {"simulated variant decides", blackReports, -1, xbox_black, xbox_black, ""},
        {"single report decides", {ps_red}, -1, -1, ps_red, ""},
        {"single report, simulation silent",
         {xbox_dongle_black},
         -1,
         xbox_black,
         xbox_dongle_black,
         ""},
        {"overlap without a hint is not guessed", blackReports, -1, -1, -1, "--variant"},
        {"request of the same kind", blackReports, xbox_blue, xbox_black, xbox_blue, ""},
        {"request of another kind, not reporting", blackReports, ps_red, xbox_black, -1,
         "is a ps variant, but the device found is xbox_black"},
        {"request of another kind, reporting", blackReports, ps_black, xbox_black, -1,
         "is a ps variant"},
        {"request of the same kind, not reporting", blackReports, xbox_green, xbox_black, -1,
         "No xbox_green device"},
        {"request picks among unidentified reports", blackReports, ps_black, -1, ps_black, ""},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const DeviceChoice choice = chooseVariant(c.connected, c.requested, c.simulated);
        EXPECT_EQ(choice.variant, c.expected);
        if (c.expected < 0)
            EXPECT_NE(choice.refusal.find(c.reason), std::string::npos) << choice.refusal;
        else
            EXPECT_TRUE(choice.refusal.empty());
    }
}

TEST(Progress, FiguresFromPercentBlocksAndTime) {
    const ProgressFigures half = progressFigures(50, 200, 2.0);
    EXPECT_DOUBLE_EQ(half.blocksPerSecond, 50);
    ASSERT_TRUE(half.secondsLeft);
    EXPECT_DOUBLE_EQ(*half.secondsLeft, 2.0);
    EXPECT_EQ(formatBar(half, 10), "[#####-----]  50.00%  50 blocks/s  0:02 left");
    EXPECT_EQ(formatPlainLine(half), "progress 50.00%, 50 blocks/s, 0:02 left");

    // Nothing done yet: no rate to predict from.
    const ProgressFigures start = progressFigures(0, 200, 0.5);
    EXPECT_FALSE(start.secondsLeft);
    EXPECT_EQ(formatBar(start, 4), "[----]   0.00%  0 blocks/s  -:-- left");
    EXPECT_EQ(formatBar(progressFigures(140, 200, 1), 4).substr(0, 14), "[####] 100.00%");

    EXPECT_EQ(formatDuration(65), "1:05");
    EXPECT_EQ(formatDuration(3600), "60:00");
    EXPECT_EQ(formatDuration(-3), "0:00");
}

std::string render(bool terminal) {
    std::FILE* out = std::tmpfile();
    EXPECT_NE(out, nullptr);
    if (out == nullptr)
        return {};
    ProgressView view(out, terminal, 100);
    const auto start = Clock::now();
    view.start(start);
    for (int percent = 0; percent <= 100; ++percent)
        view.update(percent, start + std::chrono::milliseconds(100 * (percent + 1)));
    view.update(100, start + 20s);  // the run's own final 100
    view.end();
    view.update(50, start + 21s);  // after the end: ignored
    std::string text(static_cast<std::size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    return text;
}

TEST(Progress, PlainOutputIsOneLineEveryTenPercent) {
    const std::string text = render(false);
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    ASSERT_EQ(lines.size(), 11u) << text;
    EXPECT_EQ(lines.front().rfind("progress 0.00%", 0), 0u);
    EXPECT_EQ(lines[5].rfind("progress 50.00%", 0), 0u);
    EXPECT_EQ(lines.back().rfind("progress 100.00%", 0), 0u);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(Progress, TerminalOutputRedrawsOneLineAndEndsIt) {
    const std::string text = render(true);
    EXPECT_EQ(text.front(), '\r');
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line, redrawn in place";
    EXPECT_NE(text.rfind("100.00%"), std::string::npos);
}

TEST(ProgramLog, ReadsTheResultCodeFromTheUpgradeLine) {
    EXPECT_EQ(parseUpdateResult(
                  "2026-01-01T00:00:00.000000Z error ui::guitar_multi::firmware: Update failed "
                  "with result code: 0\n"),
              0);
    EXPECT_EQ(parseUpdateResult("Update failed with result code: 3"), 3);
    EXPECT_FALSE(parseUpdateResult("Update failed with result code: x"));
    EXPECT_FALSE(parseUpdateResult("Firmware binary check failed for PS Dongle"));
    EXPECT_STREQ(updateResultName(2), "UPDATE_RESULT_BAD_IMAGE");
}

TEST(TerminalShell, KeepsTheVariantsCopyOfEachServiceEvent) {
    EXPECT_FALSE(parseEventName("guitar_ps:status"));  // the kind's copy
    EXPECT_FALSE(parseEventName("tervane:other"));
    const auto name = parseEventName("guitar_xbox_dongle_black:update_progress");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->variant, xbox_dongle_black);
    EXPECT_EQ(name->topic, "update_progress");

    // Through the service's own emission, which sends each notification twice.
    TerminalShell shell(nullptr);
    std::vector<DeviceEvent> heard;
    shell.setListener([&](const DeviceEvent& e) { heard.push_back(e); });
    firmware::emitStatus(shell, firmware::variant(ps_red), firmware::status::kConnected);
    firmware::emitStatus(shell, firmware::variant(xbox_blue), firmware::status::kConnected);
    firmware::emitProgress(shell, firmware::variant(ps_red), 12.3456);
    firmware::emitStatus(shell, firmware::variant(xbox_blue), firmware::status::kNotConnected);

    const DeviceState state = shell.state();
    EXPECT_EQ(state.connected(), std::vector<int>{ps_red});
    EXPECT_EQ(state.statuses.size(), 3u);
    ASSERT_EQ(heard.size(), 4u);
    ASSERT_TRUE(heard[2].percent);
    EXPECT_DOUBLE_EQ(*heard[2].percent, 12.35);

    const auto connected = [](const DeviceState& s) { return !s.connected().empty(); };
    EXPECT_TRUE(shell.waitUntil(connected, Clock::now() + 1s));
    const auto start = Clock::now();
    EXPECT_FALSE(shell.waitUntil([](const DeviceState& s) { return s.events > 10; }, start + 60ms));
    EXPECT_GE(Clock::now() - start, 60ms);
}

TEST(BlockCount, ReadsTheImageHeader) {
    std::vector<std::uint8_t> header(64, 0);
    header[9] = 0x10;   // data size 4096
    header[13] = 0x04;  // block size 1024
    EXPECT_EQ(imageBlocks(header), 4);
    header[13] = 0;
    EXPECT_EQ(imageBlocks(header), 0);
    EXPECT_EQ(imageBlocks(std::span(header).first(12)), 0);
    if (!firmware::developmentImages())
        GTEST_SKIP() << "release images: block counts are the vendor's";
    // The development images' block counts: 107 + 430 + 10 and 47 + 41.
    EXPECT_EQ(variantBlocks(xbox_black), 547);
    EXPECT_EQ(variantBlocks(7), 88);
}

}  // namespace
}  // namespace tervane::flash
