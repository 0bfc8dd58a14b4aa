/*
 * Stands between the update library and the front end's log callback. Each message is checked for
 * the line that begins a chip, which updates the first and last index, and is then passed on
 * unchanged. The state is held in atomics, and clearChipTrace has to come before a run for
 * chipTrace to describe that run alone.
 */
#include "chip_trace.h"

#include <atomic>
#include <charconv>

#include "simulation.h"

namespace tervane::firmware {
namespace {

std::atomic<kvt::LogCallback> g_frontEnd{nullptr};
std::atomic<bool> g_followed{false};
std::atomic<int> g_firstChip{-1};
std::atomic<int> g_lastChip{-1};

void TERVANE_KVT_CALL onLibraryMessage(void* context, int level, const char* message, bool flag) {
    if (message != nullptr) {
        if (const int chip = parseChipBegin(message); chip >= 0) {
            int none = -1;
            // The exchange succeeds only while the first index is still -1: chips 0, 1, 2 leave
            // first at 0 and last at 2.
            g_firstChip.compare_exchange_strong(none, chip);
            g_lastChip.store(chip);
        }
    }
    if (const kvt::LogCallback callback = g_frontEnd.load())
        callback(context, level, message, flag);
}

}  // namespace

void routeLibraryLog(const kvt::VendorLibrary& library, kvt::LogCallback callback,
                     const std::string& file, int limit) {
    // Stored before the library gets onLibraryMessage, so messages sent during installation
    // already reach the new callback.
    g_frontEnd.store(callback);
    // Read by the library at each SetLogSetting.
    setEnvironment("KVTAPP_TRACE", "1");
    library.setLogSetting()(&onLibraryMessage, file.c_str(), limit);
    g_followed.store(true);
}

ChipTrace chipTrace() {
    return {g_firstChip.load(), g_lastChip.load()};
}

void clearChipTrace() {
    g_firstChip.store(-1);
    g_lastChip.store(-1);
}

bool chipTraceFollowed() {
    return g_followed.load();
}

int parseChipBegin(std::string_view message) {
    constexpr std::string_view kMarker = "Begin Update IC Index : ";
    if (message.substr(0, kMarker.size()) != kMarker)
        return -1;
    const std::string_view digits = message.substr(kMarker.size());
    int chip = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), chip);
    // The number must fill the rest of the line: "2" gives 2, while an empty tail, "2 " or "-1"
    // gives -1.
    return error == std::errc() && end == digits.data() + digits.size() && chip >= 0 ? chip : -1;
}

}  // namespace tervane::firmware
