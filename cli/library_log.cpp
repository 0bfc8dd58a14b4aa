#include "library_log.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "chip_trace.h"
#include "logger.h"
#include "platform.h"
#include "progress_view.h"
#include "vendor_library.h"

namespace tervane::flash {
namespace {

// The library's size limit for its log file, as the binding sets it.
constexpr int kLogSizeLimit = 20000000;

std::atomic<bool> g_verbose{false};
std::atomic<bool> g_showTrace{false};
std::atomic<bool> g_plainStderr{true};
std::atomic<bool> g_fileReady{false};
std::string g_file;  // written once before g_fileReady is set
std::atomic<std::chrono::steady_clock::rep> g_lastMessageAt{0};

// Pipes and files get no control characters, whatever the library's text
// holds.
std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    }
    return out;
}

void TERVANE_KVT_CALL onLibraryMessage(void*, int level, const char* message, bool) {
    if (message == nullptr)
        return;
    g_lastMessageAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
    // Level 4 is the protocol trace, asked for always (for the chip trace,
    // chip_trace.h) but shown and kept only when the log filter wants debug lines.
    if (level == 4 && !g_showTrace.load())
        return;
    const std::string line = std::string("KVTApp ") +
                             (level == 2   ? "error"
                              : level == 4 ? "trace"
                                           : "info") +
                             ": " + message;
    if (g_verbose.load())
        printLine(stderr, g_plainStderr.load() ? printable(line) : line);
    keepInLogFile(line);
}

// Marks this process's last line in the log file: a file kept across runs,
// or shared with another process, already holds other runs' last lines.
const std::string& runMark() {
    static const std::string mark = [] {
        std::random_device random;
        const std::uint64_t value =
            (std::uint64_t(random()) << 32 | random()) ^
            std::uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
        char text[24];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
        return std::string(text);
    }();
    return mark;
}

std::uint64_t fileSize(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

// Whether the text was appended to the file after its first `from` bytes;
// the whole file is searched when it has shrunk since (the library's writer
// cuts a file over its limit to its newer half before appending).
bool fileHoldsAfter(const std::string& path, std::uint64_t from, std::string_view text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    in.seekg(0, std::ios::end);
    const std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
    const std::uint64_t start = size >= from ? from : 0;
    in.seekg(static_cast<std::streamoff>(start));
    std::string appended(static_cast<std::size_t>(size - start), '\0');
    in.read(appended.data(), static_cast<std::streamsize>(appended.size()));
    return appended.find(text) != std::string::npos;
}

}  // namespace

void routeLibraryLog(const LibraryLogOptions& options) {
    g_verbose.store(options.verbose);
    g_showTrace.store(
        logging::output().enabled("ui::guitar_multi::firmware", logging::Level::debug));
    g_plainStderr.store(!platform::isTerminal(stderr));
    g_file = options.file;
    // An empty path keeps the binding's log file and replaces only the
    // callback; a path switches the library's writer to it.
    firmware::routeLibraryLog(kvt::vendorLibrary(), &onLibraryMessage, g_file,
                              g_file.empty() ? 0 : kLogSizeLimit);
    g_fileReady.store(!g_file.empty());
}

std::chrono::steady_clock::time_point lastLibraryMessageAt() {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(g_lastMessageAt.load()));
}

void keepInLogFile(std::string_view line) {
    if (!g_fileReady.load())
        return;
    const std::string text(line);
    kvt::vendorLibrary().saveLogToLocalFile()(text.c_str());
}

bool flushLogFile(std::string_view lastLine, std::chrono::milliseconds limit) {
    if (!g_fileReady.load())
        return true;
    const std::string line = std::string(lastLine) + " (run " + runMark() + ")";
    const std::uint64_t from = fileSize(g_file);
    keepInLogFile(line);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fileHoldsAfter(g_file, from, line)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace tervane::flash
