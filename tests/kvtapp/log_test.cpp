#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "files.h"
#include "kvtapp/log.h"
#include "log/log.h"
#include "wait.h"

namespace fs = std::filesystem;
using tervane::test::readFile;
using tervane::test::waitFor;
using tervane::test::writeFile;

namespace {

#ifdef _WIN32
const std::string kEol = "\r\n";
#else
const std::string kEol = "\n";
#endif

struct Received {
    int level;
    std::string text;
    bool flag;
};
std::mutex g_receivedMutex;
std::vector<Received> g_received;

void KVTAPP_CALL recordingCallback(void* context, int level, const char* message, bool flag) {
    EXPECT_EQ(context, nullptr);
    std::lock_guard lock(g_receivedMutex);
    g_received.push_back({level, message, flag});
}

std::vector<Received> takeReceived() {
    std::lock_guard lock(g_receivedMutex);
    return std::exchange(g_received, {});
}

// Must run before any test that starts the writer: natively every case runs
// in a process of its own; under Wine the cases run in file order in one.
TEST(LogFile, UnusableSettingsStartNoWriter) {
    ASSERT_EQ(kvtapp::log::writerThreadsStarted(), 0);
    const fs::path dir = tervane::test::makeTempDir("kvtapp-log");
    const std::string path = (dir / "never.txt").string();
    SetLogSetting(nullptr, "", 1000);
    SetLogSetting(nullptr, path.c_str(), 3);
    SetLogSetting(nullptr, path.c_str(), -5);
    EXPECT_EQ(kvtapp::log::writerThreadsStarted(), 0);
    SaveLogToLocalFile("stays queued");
    EXPECT_EQ(kvtapp::log::runWriterCycle(), 0u);  // no file configured
    EXPECT_FALSE(fs::exists(path));
    fs::remove_all(dir);
}

TEST(LogTimestamp, MillisecondsKeepLeadingZeros) {
#ifdef _WIN32
    _putenv("TZ=UTC0");
    _tzset();
#else
    setenv("TZ", "UTC0", 1);
    tzset();
#endif
    // 2024-03-05 14:07:09 UTC is 1709647629 s after the epoch.
    const std::int64_t second = 1709647629LL * 10'000'000;
    struct Case {
        std::int64_t extraUnits;
        const char* expected;
    };
    const Case cases[] = {
        {5 * 10'000, "2024-03-05 14:07:09.005"},
        {0, "2024-03-05 14:07:09.000"},
        {42 * 10'000 + 9'999, "2024-03-05 14:07:09.042"},  // sub-millisecond units dropped
        {999 * 10'000, "2024-03-05 14:07:09.999"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kvtapp::log::formatTimestamp(second + c.extraUnits), c.expected);
    }
}

TEST(LogCallback, LevelThreeStaysInsideTheLibrary) {
    takeReceived();
    SetLogSetting(recordingCallback, "", 0);
    kvtapp::log::logMessage(3, true, "checkICsBinData()");
    kvtapp::log::forward(3, "trace", true);
    kvtapp::log::logMessage(2, true, "an error package");
    kvtapp::log::forward(1, "information", false);
    kvtapp::log::logError("hid_write: 00 ", true);
    const auto got = takeReceived();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].level, 2);
    EXPECT_EQ(got[0].text, "an error package");
    EXPECT_EQ(got[1].level, 1);
    EXPECT_FALSE(got[1].flag);
    EXPECT_EQ(got[2].level, 2);
    EXPECT_EQ(got[2].text, "hid_write: 00 ");

    SetLogSetting(nullptr, "", 0);  // a null callback drops messages
    kvtapp::log::forward(1, "dropped", true);
    EXPECT_TRUE(takeReceived().empty());
}

TEST(LogFile, WriterAppendsTrimsAndSwitchesFiles) {
    const fs::path dir = tervane::test::makeTempDir("kvtapp-log");
    const fs::path first = dir / "first.txt";
    const fs::path second = dir / "second.txt";
    constexpr int kLimit = 1000;

    SetLogSetting(nullptr, first.string().c_str(), kLimit);
    ASSERT_EQ(kvtapp::log::writerThreadsStarted(), 1);

    // Lines are appended with the timestamp, a space and the text.
    SaveLogToLocalFile("hello");
    SaveLogToLocalFile("world");
    ASSERT_TRUE(waitFor([&] { return kvtapp::log::queuedLines() == 0 && fs::exists(first); }));
    // Earlier cases of this process may have queued lines of their own; the
    // last two lines are this case's.
    const std::string content = readFile(first);
    ASSERT_GE(content.size(), 2 * kEol.size());
    const std::size_t end2 = content.size() - kEol.size();
    ASSERT_EQ(content.substr(end2), kEol);
    const std::size_t end1 = content.rfind(kEol, end2 - 1);
    ASSERT_NE(end1, std::string::npos) << content;
    const std::size_t start1 = content.rfind(kEol, end1 - 1);
    const std::size_t begin1 = start1 == std::string::npos ? 0 : start1 + kEol.size();
    const std::string hello = content.substr(begin1, end1 - begin1);
    const std::string world = content.substr(end1 + kEol.size(), end2 - end1 - kEol.size());
    const std::regex stamp("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ");
    EXPECT_TRUE(std::regex_match(hello.substr(0, 24), stamp)) << content;
    EXPECT_EQ(hello.substr(24), "hello");
    EXPECT_TRUE(std::regex_match(world.substr(0, 24), stamp)) << content;
    EXPECT_EQ(world.substr(24), "world");

    // A file of exactly the limit is left alone by the writer's cycles.
    const std::string atLimit(kLimit, 'A');
    writeFile(first, atLimit);
    const auto cycles = kvtapp::log::writerThreadCycles();
    ASSERT_TRUE(waitFor([&] { return kvtapp::log::writerThreadCycles() >= cycles + 2; }));
    EXPECT_EQ(readFile(first), atLimit);

    // One byte more: the next cycle keeps the later half before appending.
    writeFile(first, atLimit + "B");
    SaveLogToLocalFile("after trim");
    ASSERT_TRUE(waitFor([&] { return kvtapp::log::queuedLines() == 0; }));
    const std::string trimmed = readFile(first);
    const std::string kept = std::string(500, 'A') + "B";  // bytes 500..1000 of the old file
    ASSERT_GT(trimmed.size(), kept.size());
    EXPECT_EQ(trimmed.substr(0, kept.size()), kept);
    EXPECT_NE(trimmed.find(" after trim" + kEol, kept.size()), std::string::npos);

    // Another usable path starts no second writer; the next cycle uses it.
    SetLogSetting(nullptr, second.string().c_str(), kLimit);
    SaveLogToLocalFile("to the second file");
    ASSERT_TRUE(waitFor([&] { return kvtapp::log::queuedLines() == 0; }));
    EXPECT_EQ(kvtapp::log::writerThreadsStarted(), 1);
    EXPECT_NE(readFile(second).find(" to the second file" + kEol), std::string::npos);
    EXPECT_EQ(readFile(first).find("to the second file"), std::string::npos);

    // An unusable later call keeps the current file.
    SetLogSetting(nullptr, "", kLimit);
    SaveLogToLocalFile("still second");
    ASSERT_TRUE(waitFor([&] { return kvtapp::log::queuedLines() == 0; }));
    EXPECT_NE(readFile(second).find("still second"), std::string::npos);

    // A file deleted under the writer is simply created again.
    fs::remove(second);
    SaveLogToLocalFile("recreated");
    ASSERT_TRUE(waitFor([&] { return kvtapp::log::queuedLines() == 0; }));
    EXPECT_NE(readFile(second).find("recreated"), std::string::npos);

    // Stop writing into the folder before it is removed: an unopenable path
    // keeps lines queued, which is harmless here.
    SetLogSetting(nullptr, (dir / "gone" / "x.txt").string().c_str(), kLimit);
    ASSERT_TRUE(waitFor([&] { return kvtapp::log::writerThreadCycles() >= cycles + 8; }));
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(LogFile, TrimKeepsTheLaterHalfExactly) {
    const fs::path dir = tervane::test::makeTempDir("kvtapp-trim");
    const fs::path file = dir / "t.txt";
    struct Case {
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"0123456789", "56789"},
        {"0123456789X", "56789X"},  // odd size: half rounds down
        {"a", "a"},
        {"", ""},
        {"abc\ndefgh\n", "efgh\n"},  // may start mid-line
    };
    for (const Case& c : cases) {
        writeFile(file, c.before);
        kvtapp::log::trimLogFile(file.string());
        EXPECT_EQ(readFile(file), c.after) << c.before;
    }
    kvtapp::log::trimLogFile((dir / "missing.txt").string());  // nothing to do, no crash
    EXPECT_FALSE(fs::exists(dir / "missing.txt"));
    fs::remove_all(dir);
}

}  // namespace
