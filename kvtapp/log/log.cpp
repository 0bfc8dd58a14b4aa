#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kvtapp/log.h"
#include "module/module.h"

namespace kvtapp::log {
namespace {

// Process-wide state. The writer thread is detached and runs until the
// process ends, so the state it reads is never destroyed: static destructors
// at exit would otherwise free it under the running writer.
struct LogState {
    // The callback is read on every logging thread, so it is an atomic; the
    // file path and limit are read by the writer and changed by SetLogSetting,
    // so both live under the queue's lock.
    std::atomic<LogCallback> g_logCallback{nullptr};
    // The protocol trace (level 4) reaches the callback only when asked for.
    std::atomic<bool> traceEnabled{false};
    // A host whose console is its own user interface turns the marks off.
    std::atomic<bool> consoleMarks{true};
    std::mutex g_logQueueMutex;
    std::string g_logFilePath;           // guarded by g_logQueueMutex
    std::int32_t g_logMaxSize = 0;       // guarded by g_logQueueMutex
    std::deque<std::string> g_logQueue;  // guarded by g_logQueueMutex
    std::uint64_t linesQueued = 0;       // guarded by g_logQueueMutex
    // A new file was named: the writer opens (creates) it at its next cycle,
    // lines or not, as it always has. Guarded by g_logQueueMutex.
    bool pathChanged = false;
    // Signalled when a line is queued or a file named: the writer sleeps on it
    // while there is neither.
    std::condition_variable lineQueued;
    std::atomic<int> writerThreads{0};
    std::atomic<std::uint64_t> linesWritten{0};
    // Serialises writer cycles, so a test calling runWriterCycle() never trims
    // or appends at the same time as the writer thread.
    std::mutex writerCycleMutex;
};

LogState& state() {
    static LogState* const s = new LogState;
    return *s;
}

// After a cycle the writer lets lines gather this long before the next one:
// a busy run's lines go out in batches, at most this late.
constexpr auto kWriterPeriod = std::chrono::milliseconds(100);

// The trim moves the kept half through a buffer of this size.
constexpr std::size_t kTrimChunk = 64 * 1024;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void writerLoop() {
    kvtapp::nameThisThread("kvt-log");
    LogState& st = state();
    for (;;) {
        // Nothing to write: the writer sleeps until a line is queued or a
        // new file is named. A cycle that could not open the file leaves its
        // lines queued, and the next one runs a period later.
        {
            std::unique_lock lock(st.g_logQueueMutex);
            st.lineQueued.wait(lock, [&] { return !st.g_logQueue.empty() || st.pathChanged; });
            st.pathChanged = false;
        }
        // Nothing the writer meets may end the process: a failed cycle is
        // reported and the next one starts on time.
        try {
            runWriterCycle();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "KVTApp log writer: %s\n", e.what());
        } catch (...) {
            std::fputs("KVTApp log writer: unknown failure\n", stderr);
        }
        std::this_thread::sleep_for(kWriterPeriod);
    }
}

}  // namespace

void forward(int level, const std::string& text, bool flag) {
    if (level == kConsoleOnly || (level == kTrace && !traceEnabled()))
        return;
    if (LogCallback cb = state().g_logCallback.load())
        cb(nullptr, level, text.c_str(), flag);
}

bool traceEnabled() {
    return state().traceEnabled.load();
}

void logError(const std::string& text, bool flag) {
    forward(kError, text, flag);
}

void logMessage(int level, bool flag, const std::string& text) {
    // A console mark is for a person watching a console: in a pipe or a
    // file it would only be a stray empty line in someone else's output.
    const bool console = state().consoleMarks.load() && platform::stdoutIsConsole();
    if (console) {
        std::fputs("\n", stdout);
        std::fflush(stdout);
        platform::setConsoleAttribute(6);
    }
    forward(level, text, flag);
    if (console)
        platform::setConsoleAttribute(7);
}

std::string formatTimestamp(std::int64_t unitsSince1970) {
    const std::int64_t seconds = unitsSince1970 / 10'000'000;
    const int millis = int((unitsSince1970 / 10'000) % 1000);
    std::tm tm{};
    if (!platform::localTime(seconds, &tm))
        return "0000-00-00 00:00:00.000";
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(text + n, sizeof text - n, ".%03d", millis);
    return text;
}

void trimLogFile(const std::string& path) {
    const std::optional<std::uint64_t> size = platform::fileSize(path);
    if (!size)
        return;  // gone since the caller looked: nothing to trim
    const std::uint64_t half = *size / 2;
    const std::uint64_t keep = *size - half;
    File in(platform::openFile(path, "rb"));
    if (!in) {
        std::fputs("Cannot open file for reading\n", stderr);
        return;
    }
    // The later half moves to the front of the same file, chunk by chunk:
    // the write position stays behind the read position, and memory use
    // does not grow with the file.
    File out(platform::openFile(path, "r+b"));
    if (!out) {
        std::fputs("Cannot open file for writing\n", stderr);
        return;
    }
    std::vector<char> chunk(kTrimChunk);
    std::uint64_t moved = 0;
    if (platform::seek(in.get(), half) == 0) {
        while (moved < keep) {
            const std::size_t want = std::size_t(std::min<std::uint64_t>(kTrimChunk, keep - moved));
            const std::size_t got = std::fread(chunk.data(), 1, want, in.get());
            if (got == 0)
                break;
            if (std::fwrite(chunk.data(), 1, got, out.get()) != got)
                break;
            moved += got;
        }
    }
    // A file that shrank meanwhile keeps what could be moved.
    platform::truncate(out.get(), moved);
}

std::size_t runWriterCycle() {
    LogState& st = state();
    std::lock_guard cycle(st.writerCycleMutex);
    std::string path;
    std::int32_t limit;
    {
        std::lock_guard lock(st.g_logQueueMutex);
        path = st.g_logFilePath;
        limit = st.g_logMaxSize;
    }
    if (path.empty())
        return 0;

    if (const auto size = platform::fileSize(path)) {
        if (*size > std::uint64_t(std::int64_t(limit)))
            trimLogFile(path);
    }

    File file(platform::openFile(path, platform::appendTextMode()));
    if (!file)
        return 0;  // lines stay queued for the next cycle
    std::size_t written = 0;
    {
        std::lock_guard lock(st.g_logQueueMutex);
        for (const std::string& line : st.g_logQueue) {
            std::fputs(line.c_str(), file.get());
            std::fputs("\n", file.get());
        }
        written = st.g_logQueue.size();
        st.g_logQueue.clear();
    }
    file.reset();  // flushed: the lines are in the file
    st.linesWritten += written;
    return written;
}

int writerThreadsStarted() {
    return state().writerThreads.load();
}

std::uint64_t linesQueued() {
    LogState& st = state();
    std::lock_guard lock(st.g_logQueueMutex);
    return st.linesQueued;
}

std::uint64_t linesWritten() {
    return state().linesWritten.load();
}

}  // namespace kvtapp::log

using namespace kvtapp::log;
using kvtapp::startDetachedThread;

KVTAPP_EXPORT void KVTAPP_CALL SetLogSetting(LogCallback callback, const char* path, int limit) {
    LogState& st = state();
    std::string newPath = path ? path : "";
    st.traceEnabled = platform::environment("KVTAPP_TRACE") == std::optional<std::string>("1");
    st.consoleMarks =
        platform::environment("KVTAPP_CONSOLE_MARKS") != std::optional<std::string>("0");
    st.g_logCallback.store(callback);
    const bool usable = !newPath.empty() && limit > 3;
    if (!usable)
        return;

    std::lock_guard lock(st.g_logQueueMutex);
    if (st.g_logFilePath.empty()) {
        try {
            startDetachedThread(writerLoop);
            ++st.writerThreads;
        } catch (const std::system_error&) {
            // No writer: leave the path unset so a later call can try again.
            return;
        }
    }
    st.g_logFilePath = std::move(newPath);
    st.g_logMaxSize = limit;
    st.pathChanged = true;
    st.lineQueued.notify_one();
}

KVTAPP_EXPORT void KVTAPP_CALL SaveLogToLocalFile(const char* text) {
    if (!text)
        return;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t units =
        std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
            now)
            .count();
    std::string line = formatTimestamp(units);
    line += ' ';
    line += text;
    LogState& st = state();
    {
        std::lock_guard lock(st.g_logQueueMutex);
        st.g_logQueue.push_back(std::move(line));
        ++st.linesQueued;
    }
    st.lineQueued.notify_one();
}
