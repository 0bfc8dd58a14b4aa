// The recording's text (one JSON object per line) and how a replay reads it
// into devices: what each device must receive and answer, and when it comes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "devsim/replay.h"
#include "files.h"
#include "hid/recording_format.h"

namespace {

using kvtapp::hid::recording::bytesOf;
using kvtapp::hid::recording::LineWriter;
using kvtapp::hid::recording::parseLine;
using kvtapp::hid::recording::trimmedHex;

TEST(RecordingFormat, LinesReadBackAsWritten) {
    // The leading zero must survive while the three trailing ones are dropped: six bytes become
    // "00a5e1".
    const std::uint8_t report[6] = {0x00, 0xA5, 0xE1, 0x00, 0x00, 0x00};
    const std::string text = LineWriter()
                                 .add("op", "write")
                                 .add("len", std::int64_t{6})
                                 .add("data", trimmedHex(report, 6))
                                 .add("value", "a \"quoted\" \\ name\x01")
                                 .add("devs", std::vector<std::string>{"dev1", "dev2"})
                                 .add("ok", false)
                                 .text();
    // The line carries its own newline, so records can be written one after another without a
    // separator.
    EXPECT_EQ(text.back(), '\n');
    const auto line = parseLine(text);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->str("data"), "00a5e1");  // trailing zeros left off
    EXPECT_EQ(line->str("value"), "a \"quoted\" \\ name\x01");
    EXPECT_EQ(line->num("len"), 6);
    EXPECT_FALSE(line->flag("ok"));
    EXPECT_EQ(line->lists.at("devs"), (std::vector<std::string>{"dev1", "dev2"}));
    // The length is passed in because the hex has lost its trailing zeros: three bytes of text are
    // padded back to six.
    const auto bytes = bytesOf(line->str("data"), 6);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, std::vector<std::uint8_t>(report, report + 6));
}

TEST(RecordingFormat, MalformedTextIsRefused) {
    // Each text breaks one rule. Among the less obvious ones, the top level must be an object, a
    // list may not hold numbers, and an unknown escape such as \q is refused instead of being
    // passed through.
    for (const char* bad : {"", "{", "{\"a\":}", "{\"a\":1,}", "{\"a\":\"x}", "[1]",
                            "{\"a\":1} trailing", "{\"a\":[1]}", "{\"a\":\"\\q\"}"})
        EXPECT_FALSE(parseLine(bad)) << bad;
    EXPECT_FALSE(bytesOf("0", 4));     // odd length
    EXPECT_FALSE(bytesOf("zz", 4));    // not hex
    EXPECT_FALSE(bytesOf("0011", 1));  // longer than the report
}

class RecordingFile : public ::testing::Test {
protected:
    // The stream is a temporary, so it is flushed and closed before the path is returned and the
    // reader sees the whole text. Opening truncates, which lets one test call this repeatedly with
    // different contents.
    std::string write(const std::string& text) {
        std::ofstream(path_, std::ios::binary) << text;
        return path_;
    }
    // Runs after a failed ASSERT as well, so the folder does not outlive the test.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // A folder of each test's own: ctest runs the cases of this program at
    // the same time, in every preset's build at once.
    std::filesystem::path dir_ = tervane::test::makeTempDir("recording-test");
    // Must stay declared after dir_: members are initialised in declaration order and this one is
    // built from it.
    std::string path_ = (dir_ / "recording.jsonl").string();
};

constexpr const char* kHeader =
    "{\"format\":\"tervane-hid-recording\",\"version\":1,\"made_by\":\"test\","
    "\"system\":\"linux\",\"backend\":\"virtual\"}\n";

// A chip answering the information request, set up one block and rebooted;
// the next chip came 5 ms after it left. Reads of the hot-plug watcher and a
// wait that ran out are between them.
TEST_F(RecordingFile, DevicesStepsAndOrder) {
    // The ids are decimal in the text: 12068 is 0x2F24 and usage page 65280 is 0xFF00. Reports are
    // trimmed hex with their full length in "len", and "n" numbers the calls.
    const std::string text =
        std::string(kHeader) +
        "{\"n\":1,\"t\":10,\"op\":\"device\",\"dev\":\"dev1\",\"mi\":-1}\n"
        "{\"n\":2,\"t\":10,\"op\":\"list\",\"devs\":[\"dev1\"]}\n"
        "{\"n\":3,\"t\":10,\"op\":\"open\",\"dev\":\"dev1\",\"h\":1,\"access\":true,"
        "\"overlapped\":false,\"ok\":true}\n"
        "{\"n\":4,\"t\":10,\"op\":\"attributes\",\"dev\":\"dev1\",\"h\":1,\"ok\":true,"
        "\"vid\":12068,\"pid\":1,\"version\":256}\n"
        "{\"n\":5,\"t\":10,\"op\":\"caps\",\"dev\":\"dev1\",\"h\":1,\"ok\":true,\"usage\":1,"
        "\"usage_page\":65280,\"in\":65,\"out\":65,\"feature\":0}\n"
        "{\"n\":6,\"t\":10,\"op\":\"write\",\"dev\":\"dev1\",\"h\":1,\"len\":65,"
        "\"data\":\"00a5e15a1e\",\"ok\":true}\n"
        "{\"n\":7,\"t\":10,\"op\":\"read\",\"dev\":\"dev1\",\"h\":1,\"timeout\":500,"
        "\"result\":\"timeout\"}\n"
        "{\"n\":8,\"t\":10,\"op\":\"read\",\"dev\":\"dev1\",\"h\":1,\"timeout\":500,\"len\":65,"
        "\"data\":\"00a5e15a1e03760001000000000235\"}\n"
        "{\"n\":9,\"t\":10,\"op\":\"write\",\"dev\":\"dev1\",\"h\":1,\"len\":65,"
        "\"data\":\"00a5e35a1c00040000\",\"ok\":true}\n"
        "{\"n\":10,\"t\":10,\"op\":\"read\",\"dev\":\"dev1\",\"h\":1,\"timeout\":-1,\"len\":65,"
        "\"data\":\"00a5e35a1c\"}\n"
        "{\"n\":11,\"t\":10,\"op\":\"read\",\"dev\":\"dev1\",\"h\":1,\"err\":1167}\n"
        "{\"n\":12,\"t\":10,\"op\":\"gone\",\"dev\":\"dev1\"}\n"
        "{\"n\":13,\"t\":5000,\"op\":\"device\",\"dev\":\"dev2\",\"mi\":0}\n"
        "{\"n\":14,\"t\":10,\"op\":\"list\",\"devs\":[\"dev2\"]}\n"
        "{\"n\":15,\"t\":10,\"op\":\"open\",\"dev\":\"dev2\",\"h\":2,\"access\":true,"
        "\"overlapped\":false,\"ok\":true}\n"
        "{\"n\":16,\"t\":10,\"op\":\"get_feature\",\"dev\":\"dev2\",\"h\":2,\"len\":3,"
        "\"ok\":true,\"data\":\"0102\"}\n";
    const devsim::Recording r = devsim::readRecording(write(text));
    // Stops here on a parse error, since the checks below index into the device list.
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.system, "linux");
    ASSERT_EQ(r.devices.size(), 2u);
    const devsim::ReplayDevice& chip = r.devices[0];
    EXPECT_EQ(chip.spec.vendorId, 0x2F24);
    EXPECT_EQ(chip.spec.usagePage, 0xFF00);
    // No earlier device had to leave before this one came, which is written as -1; otherwise the
    // field is an index into r.devices.
    EXPECT_EQ(chip.follows, -1);
    // dev1 has a "gone" line and dev2 has none, hence the opposite expectation for the second
    // device.
    EXPECT_TRUE(chip.leaves);
    ASSERT_TRUE(chip.chipId);
    // Taken from the answer to the information request, where bytes 5 and 6 are 03 76, high byte
    // first.
    EXPECT_EQ(*chip.chipId, 0x0376);
    // Each write opens a step and the successful reads after it become its answers, so two writes
    // give two steps.
    ASSERT_EQ(chip.steps.size(), 2u);
    // The "n" of the recorded write, which ties a step back to its line in the recording.
    EXPECT_EQ(chip.steps[0].call, 6);
    // Only five bytes were recorded; the rest of the 65 are restored as zeros.
    EXPECT_EQ(chip.steps[0].data.size(), 65u);
    ASSERT_EQ(chip.steps[0].answers.size(), 1u);  // the time-out is no answer
    EXPECT_EQ(chip.steps[0].answers[0][5], 0x03);
    ASSERT_EQ(chip.steps[1].answers.size(), 1u);  // the failed read neither
    const devsim::ReplayDevice& next = r.devices[1];
    EXPECT_EQ(next.follows, 0);
    // The "t" values are times since the previous line, in microseconds: 5000 on the second
    // device's line plus 10 from a neighbouring one. Read as absolute times they would give 4990.
    EXPECT_EQ(next.gap, 5010);
    EXPECT_FALSE(next.leaves);
    ASSERT_EQ(next.steps.size(), 1u);
    // A feature read is a step by itself, with no write before it. Its data is what the device
    // returns, so "0102" with length 3 becomes 1, 2, 0.
    EXPECT_EQ(next.steps[0].kind, devsim::ReplayStep::Kind::kGetFeature);
    EXPECT_EQ(next.steps[0].data, (std::vector<std::uint8_t>{1, 2, 0}));
}

TEST_F(RecordingFile, RefusedFiles) {
    // Messages are matched as substrings. The last malformed value is a three-byte report with a
    // declared length of 2, which must be refused and not cut short.
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"", "is empty"},
        {"{\"format\":\"something else\",\"version\":1}\n", "line 1: not a device recording"},
        {"{\"format\":\"tervane-hid-recording\",\"version\":2}\n",
         "line 1: format version 2 (this build reads version 1)"},
        {std::string(kHeader) + "{\"n\":1,\"op\":\"write\",\"dev\":\"dev1\",\"len\":2,"
                                "\"data\":\"001122\"}\n",
         "line 2: a value is missing or malformed"},
        {std::string(kHeader) + "not json\n", "line 2 is not a JSON object"},
    };
    for (const auto& c : cases) {
        const auto r = devsim::readRecording(write(c.text));
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    }
    // A file that cannot be opened has to be told apart from one that is empty.
    EXPECT_NE(devsim::readRecording(path_ + ".missing").error.find("cannot read"),
              std::string::npos);
}

TEST(ReplayOptions, Table) {
    // Only semicolons separate options, so the colon and backslash of a Windows path stay in the
    // file name.
    const auto plain = devsim::parseReplayOptions("C:\\rec.jsonl");
    EXPECT_EQ(plain.error, "");
    EXPECT_EQ(plain.options.file, "C:\\rec.jsonl");
    EXPECT_FALSE(plain.options.recordedSpeed);
    // The closing semicolon is accepted and adds no empty option.
    const auto all = devsim::parseReplayOptions("/r.jsonl;speed=recorded;plug=0;");
    EXPECT_EQ(all.error, "");
    EXPECT_TRUE(all.options.recordedSpeed);
    EXPECT_EQ(all.options.plugDelay.count(), 0);
    // The first two lack a file name. The others have an unknown speed or a delay that is empty,
    // negative or too large.
    for (const char* bad :
         {"", ";speed=recorded", "f;speed=slow", "f;plug=", "f;plug=-1", "f;plug=99999999999"})
        EXPECT_NE(devsim::parseReplayOptions(bad).error, "") << bad;
}

}  // namespace
