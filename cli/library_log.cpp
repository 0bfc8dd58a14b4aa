#include "library_log.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "logger.h"
#include "platform.h"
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
std::atomic<int> g_firstChip{-1};
std::atomic<int> g_lastChip{-1};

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
    if (const int chip = parseChipBegin(message); chip >= 0) {
        int none = -1;
        g_firstChip.compare_exchange_strong(none, chip);
        g_lastChip.store(chip);
    }
    // Level 4 is the protocol trace, asked for always (for the chip trace
    // above) but shown and kept only when the log filter wants debug lines.
    if (level == 4 && !g_showTrace.load())
        return;
    const std::string line = std::string("KVTApp ") +
                             (level == 2   ? "error"
                              : level == 4 ? "trace"
                                           : "info") +
                             ": " + message;
    if (g_verbose.load()) {
        const std::string shown = g_plainStderr.load() ? printable(line) : line;
        std::fprintf(stderr, "%s\n", shown.c_str());
        std::fflush(stderr);
    }
    keepInLogFile(line);
}

bool fileEndsWith(const std::string& path, std::string_view text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    const std::streamoff tail = std::min<std::streamoff>(size, 4096);
    in.seekg(size - tail);
    std::string end(static_cast<std::size_t>(tail), '\0');
    in.read(end.data(), tail);
    return end.find(text) != std::string::npos;
}

}  // namespace

void routeLibraryLog(const LibraryLogOptions& options) {
    g_verbose.store(options.verbose);
    g_showTrace.store(
        logging::output().enabled("ui::guitar_multi::firmware", logging::Level::debug));
    g_plainStderr.store(!platform::isTerminal(stderr));
    g_file = options.file;
    const kvt::VendorLibrary& library = kvt::vendorLibrary();
    // An empty path keeps the binding's log file and replaces only the
    // callback; a path switches the library's writer to it.
    library.setLogSetting()(&onLibraryMessage, g_file.c_str(), g_file.empty() ? 0 : kLogSizeLimit);
    g_fileReady.store(!g_file.empty());
}

std::chrono::steady_clock::time_point lastLibraryMessageAt() {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(g_lastMessageAt.load()));
}

ChipTrace chipTrace() {
    return {g_firstChip.load(), g_lastChip.load()};
}

void clearChipTrace() {
    g_firstChip.store(-1);
    g_lastChip.store(-1);
}

int parseChipBegin(std::string_view message) {
    constexpr std::string_view kMarker = "Begin Update IC Index : ";
    if (message.substr(0, kMarker.size()) != kMarker)
        return -1;
    const std::string_view digits = message.substr(kMarker.size());
    int chip = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), chip);
    return error == std::errc() && end == digits.data() + digits.size() && chip >= 0 ? chip : -1;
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
    keepInLogFile(lastLine);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fileEndsWith(g_file, lastLine)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace tervane::flash
