#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "kvtapp/log.h"
#include "log/log.h"
#include "wait.h"

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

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

// Every line queued before this call is in the file. An empty queue alone
// does not say so: the writer empties the queue before it closes (and so
// flushes) the file.
bool waitUntilWritten() {
    const auto queued = kvtapp::log::linesQueued();
    return waitFor([&] { return kvtapp::log::linesWritten() >= queued; });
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

void setVariable(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value ? value : "");
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

TEST(LogCallback, ProtocolTraceOnlyWhenAsked) {
    struct Case {
        const char* variable;
        bool forwarded;
    };
    for (const Case c :
         {Case{nullptr, false}, Case{"0", false}, Case{"yes", false}, Case{"1", true}}) {
        SCOPED_TRACE(c.variable ? c.variable : "unset");
        takeReceived();
        setVariable("KVTAPP_TRACE", c.variable);
        SetLogSetting(recordingCallback, "", 0);  // reads the variable
        kvtapp::log::forward(kvtapp::log::kTrace, "frame", true);
        kvtapp::log::forward(kvtapp::log::kInfo, "information", true);
        const auto got = takeReceived();
        ASSERT_EQ(got.size(), c.forwarded ? 2u : 1u);
        if (c.forwarded) {
            EXPECT_EQ(got[0].level, 4);
            EXPECT_EQ(got[0].text, "frame");
        }
    }
    setVariable("KVTAPP_TRACE", nullptr);
    SetLogSetting(nullptr, "", 0);
}

// What logMessage puts on standard output when it is the given descriptor.
std::string consoleMarkOn(int fd, const std::function<std::string()>& readBack) {
    std::fflush(stdout);
    const int saved = dup(1);
    dup2(fd, 1);
    kvtapp::log::logMessage(3, true, "checkICsBinData()");
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return readBack();
}

TEST(LogConsole, MarkOnlyOnATerminal) {
    const fs::path dir = tervane::test::makeTempDir("kvtapp-mark");
    const fs::path file = dir / "stdout.txt";
    {
        std::FILE* f = std::fopen(file.string().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(consoleMarkOn(fileno(f), [&] { return readFile(file); }), "");
        std::fclose(f);
    }
#ifndef _WIN32
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    EXPECT_EQ(consoleMarkOn(pipeFds[1],
                            [&] {
                                close(pipeFds[1]);
                                char buffer[16];
                                return std::string(
                                    buffer, std::size_t(std::max<ssize_t>(
                                                0, read(pipeFds[0], buffer, sizeof buffer))));
                            }),
              "");
    close(pipeFds[0]);
    // A terminal keeps its mark: one empty line.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    termios raw{};
    tcgetattr(terminal, &raw);
    cfmakeraw(&raw);
    tcsetattr(terminal, TCSANOW, &raw);
    const auto readTerminal = [&] {
        // Without a mark there is nothing to read: the read must not wait.
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 100) != 1)
            return std::string();
        char buffer[16];
        return std::string(buffer,
                           std::size_t(std::max<ssize_t>(0, read(master, buffer, sizeof buffer))));
    };
    EXPECT_EQ(consoleMarkOn(terminal, readTerminal), "\n");
    // A host that asks for no marks gets none, on a terminal too.
    setVariable("KVTAPP_CONSOLE_MARKS", "0");
    SetLogSetting(nullptr, "", 0);
    EXPECT_EQ(consoleMarkOn(terminal, readTerminal), "");
    setVariable("KVTAPP_CONSOLE_MARKS", nullptr);
    SetLogSetting(nullptr, "", 0);
    EXPECT_EQ(consoleMarkOn(terminal, readTerminal), "\n");
    close(terminal);
    close(master);
#endif
    fs::remove_all(dir);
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
    ASSERT_TRUE(waitUntilWritten());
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
    // "YYYY-MM-DD HH:MM:SS.mmm " (no std::regex: GCC warns inside it under ASan).
    const auto isStamp = [](std::string_view text) {
        constexpr std::string_view shape = "0000-00-00 00:00:00.000 ";
        if (text.size() != shape.size())
            return false;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            const bool digit = text[i] >= '0' && text[i] <= '9';
            if (shape[i] == '0' ? !digit : text[i] != shape[i])
                return false;
        }
        return true;
    };
    EXPECT_TRUE(isStamp(hello.substr(0, 24))) << content;
    EXPECT_EQ(hello.substr(24), "hello");
    EXPECT_TRUE(isStamp(world.substr(0, 24))) << content;
    EXPECT_EQ(world.substr(24), "world");

    // A file of exactly the limit is not trimmed before the next lines.
    const std::string atLimit(kLimit, 'A');
    writeFile(first, atLimit);
    SaveLogToLocalFile("at the limit");
    ASSERT_TRUE(waitUntilWritten());
    const std::string grown = readFile(first);
    EXPECT_EQ(grown.substr(0, atLimit.size()), atLimit);
    EXPECT_NE(grown.find(" at the limit" + kEol, atLimit.size()), std::string::npos);

    // One byte more: the next cycle keeps the later half before appending.
    writeFile(first, atLimit + "B");
    SaveLogToLocalFile("after trim");
    ASSERT_TRUE(waitUntilWritten());
    const std::string trimmed = readFile(first);
    const std::string kept = std::string(500, 'A') + "B";  // bytes 500..1000 of the old file
    ASSERT_GT(trimmed.size(), kept.size());
    EXPECT_EQ(trimmed.substr(0, kept.size()), kept);
    EXPECT_NE(trimmed.find(" after trim" + kEol, kept.size()), std::string::npos);

    // Another usable path starts no second writer; the next cycle uses it.
    SetLogSetting(nullptr, second.string().c_str(), kLimit);
    SaveLogToLocalFile("to the second file");
    ASSERT_TRUE(waitUntilWritten());
    EXPECT_EQ(kvtapp::log::writerThreadsStarted(), 1);
    EXPECT_NE(readFile(second).find(" to the second file" + kEol), std::string::npos);
    EXPECT_EQ(readFile(first).find("to the second file"), std::string::npos);

    // An unusable later call keeps the current file.
    SetLogSetting(nullptr, "", kLimit);
    SaveLogToLocalFile("still second");
    ASSERT_TRUE(waitUntilWritten());
    EXPECT_NE(readFile(second).find("still second"), std::string::npos);

    // A file deleted under the writer is simply created again.
    fs::remove(second);
    SaveLogToLocalFile("recreated");
    ASSERT_TRUE(waitUntilWritten());
    EXPECT_NE(readFile(second).find("recreated"), std::string::npos);

    // Stop writing into the folder before it is removed: once a cycle has
    // run after the switch, no cycle uses the old path. An unopenable path
    // keeps lines queued, which is harmless here.
    SetLogSetting(nullptr, (dir / "gone" / "x.txt").string().c_str(), kLimit);
    kvtapp::log::runWriterCycle();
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
    // Longer than the trim's chunk, and not a multiple of it.
    std::string large(300'001, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = char('a' + i % 23);
    writeFile(file, large);
    kvtapp::log::trimLogFile(file.string());
    EXPECT_TRUE(readFile(file) == large.substr(large.size() / 2));
    fs::remove_all(dir);
}

// A user name with non-ASCII characters puts them in the temporary folder the
// program passes as UTF-8.
TEST(LogFile, Utf8PathOfANonAsciiFolder) {
    const fs::path dir = tervane::test::makeTempDir("kvtapp-utf8");
    const fs::path folder = dir / fs::path(u8"J\u00fcrgen \u00c5sa \u65e5\u672c");
    fs::create_directory(folder);
    const fs::path file = folder / "KVTApp.log.txt";
    const std::u8string utf8 = file.u8string();
    const std::string path(utf8.begin(), utf8.end());

    SetLogSetting(nullptr, path.c_str(), 1000);
    SaveLogToLocalFile("in a non-ASCII folder");
    ASSERT_TRUE(waitUntilWritten());
    EXPECT_NE(readFile(file).find(" in a non-ASCII folder" + kEol), std::string::npos);
    // Over the limit, the trim opens it the same way.
    writeFile(file, std::string(1001, 'x'));
    kvtapp::log::trimLogFile(path);
    EXPECT_EQ(readFile(file), std::string(501, 'x'));

    SetLogSetting(nullptr, (dir / "gone" / "x.txt").string().c_str(), 1000);
    kvtapp::log::runWriterCycle();  // the writer is done with the folder
    std::error_code ec;
    fs::remove_all(dir, ec);
}

#if !defined(_WIN32) && !defined(TERVANE_SANITIZED)
// Trimming a file far larger than the memory left to the process: the kept
// half is moved in bounded chunks, so nothing large is allocated.
TEST(LogFile, TrimOfAFileLargerThanTheMemoryLeft) {
    const fs::path dir = tervane::test::makeTempDir("kvtapp-big");
    const fs::path file = dir / "big.txt";
    constexpr off_t kSize = off_t(64) << 20;
    {
        std::FILE* f = std::fopen(file.string().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ftruncate(fileno(f), kSize - 4), 0);  // sparse
        ASSERT_EQ(fseeko(f, kSize - 4, SEEK_SET), 0);
        std::fputs("TAIL", f);
        std::fclose(f);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for the chunk, not for half the file.
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        std::uint64_t used = 0;
        if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
            unsigned long pages = 0;
            if (std::fscanf(statm, "%lu", &pages) == 1)
                used = std::uint64_t(pages) * std::uint64_t(sysconf(_SC_PAGESIZE));
            std::fclose(statm);
        }
        limit.rlim_cur = rlim_t(used + (16u << 20));
        setrlimit(RLIMIT_AS, &limit);
        kvtapp::log::trimLogFile(file.string());
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the trim ended the process";
    EXPECT_EQ(fs::file_size(file), std::uintmax_t(kSize / 2));
    std::FILE* f = std::fopen(file.string().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char tail[5] = {};
    fseeko(f, kSize / 2 - 4, SEEK_SET);
    EXPECT_EQ(std::fread(tail, 1, 4, f), 4u);
    std::fclose(f);
    EXPECT_STREQ(tail, "TAIL");
    fs::remove_all(dir);
}
#endif

}  // namespace
