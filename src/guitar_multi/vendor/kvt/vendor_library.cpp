#include "vendor_library.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "embedded_libraries.h"
#include "loader.h"

namespace tervane::kvt {
namespace {

// The update library's messages are deliberately dropped: the program neither
// shows nor keeps them.
void TERVANE_KVT_CALL ignoreLibraryLog(void*, int, const char*, bool) {}

constexpr int kLogSizeLimit = 20000000;

struct TestOverrides {
    std::optional<std::filesystem::path> directory;
    std::optional<std::span<const std::uint8_t>> library;
    std::optional<std::span<const std::uint8_t>> wrapper;
};

TestOverrides& overrides() {
    static TestOverrides o;
    return o;
}

// The binding, or why there is none.
struct LoadOutcome {
    const VendorLibrary* library = nullptr;
    std::string error;
};

LoadOutcome createVendorLibrary() {
    // Never destroyed: library threads may call back until the process ends.
    // A binding that failed half-way is kept too: its wrapper may be loaded.
    auto* lib = new VendorLibrary;
    const TestOverrides& o = overrides();
    LoadRequest request;
    request.library = o.library ? *o.library : embeddedKvtApp();
    request.wrapper = o.wrapper ? *o.wrapper : embeddedKvtAppWrap();
    request.directory = o.directory;
    try {
        loadVendorLibrary(*lib, request);
    } catch (const LoadError& e) {
        return {nullptr, e.what()};
    }
    return {lib, {}};
}

std::atomic<FatalNotice> g_fatalNotice{nullptr};

}  // namespace

const VendorLibrary& vendorLibrary() {
    // A function-local static gives the one-time creation: the first caller
    // creates, concurrent callers block until it is done.
    static const LoadOutcome outcome = createVendorLibrary();
    if (outcome.library == nullptr)
        throw LoadError(outcome.error);
    return *outcome.library;
}

const VendorLibrary& vendorLibraryOrExit() {
    try {
        return vendorLibrary();
    } catch (const LoadError& e) {
        fatal(e.what());
    }
}

void fatal(std::string_view message) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    if (const FatalNotice notice = g_fatalNotice.load())
        notice(message);
    std::_Exit(1);
}

void setFatalNotice(FatalNotice notice) {
    g_fatalNotice.store(notice);
}

const char* VendorLibrary::entryName(Entry entry) {
    static const char* const names[kEntryCount] = {
        "KVT_SetLogSetting",
        "KVT_SaveLogToLocalFile",
        "KVT_NewHidManager",
        "KVT_HidManager_setHidDevice",
        "KVT_HidManager_getHidDevice",
        "KVT_HidManager_getHidDeviceInfo",
        "KVT_HidManager_checkICsBinData",
        "KVT_HidManager_startUpdateDevice",
    };
    return names[entry];
}

void* VendorLibrary::entry(Entry which) const {
    const Resolved& r = entries_[which];
    if (r.address == nullptr)
        fatal("Expected function, got error.: " + r.error);
    return r.address;
}

// Entry points are stored as object pointers (what dlsym and GetProcAddress
// give); the cast back to the function type is the one the exporter declared.
template <class Fn>
static Fn as(void* address) {
    return reinterpret_cast<Fn>(address);
}

SetLogSettingFn VendorLibrary::setLogSetting() const {
    return as<SetLogSettingFn>(entry(kSetLogSetting));
}
SaveLogToLocalFileFn VendorLibrary::saveLogToLocalFile() const {
    return as<SaveLogToLocalFileFn>(entry(kSaveLogToLocalFile));
}
NewHidManagerFn VendorLibrary::newHidManager() const {
    return as<NewHidManagerFn>(entry(kNewHidManager));
}
SetHidDeviceFn VendorLibrary::setHidDevice() const {
    return as<SetHidDeviceFn>(entry(kSetHidDevice));
}
GetHidDeviceFn VendorLibrary::getHidDevice() const {
    return as<GetHidDeviceFn>(entry(kGetHidDevice));
}
GetHidDeviceInfoFn VendorLibrary::getHidDeviceInfo() const {
    return as<GetHidDeviceInfoFn>(entry(kGetHidDeviceInfo));
}
CheckICsBinDataFn VendorLibrary::checkICsBinData() const {
    return as<CheckICsBinDataFn>(entry(kCheckICsBinData));
}
StartUpdateDeviceFn VendorLibrary::startUpdateDevice() const {
    return as<StartUpdateDeviceFn>(entry(kStartUpdateDevice));
}

void configureLibraryLog(VendorLibrary& lib, std::string logPath) {
    if (logPath.find('\0') != std::string::npos)
        throw LoadError("Failed to create CString from log path");
    // Only this entry point is needed to finish loading; a missing one fails
    // the load here, the others are fatal at their first use.
    const VendorLibrary::Resolved& entry =
        VendorLibraryAccess::entry(lib, VendorLibrary::kSetLogSetting);
    if (entry.address == nullptr)
        throw LoadError("Expected function, got error.: " + entry.error);
    lib.setLogSetting()(ignoreLibraryLog, logPath.c_str(), kLogSizeLimit);
}

namespace testing {

void setTemporaryDirectory(const std::filesystem::path& dir) {
    overrides().directory = dir;
}

void setLibraryFiles(std::span<const std::uint8_t> library, std::span<const std::uint8_t> wrapper) {
    overrides().library = library;
    overrides().wrapper = wrapper;
}

}  // namespace testing

}  // namespace tervane::kvt
