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

const VendorLibrary& createVendorLibrary() {
    // Never destroyed: library threads may call back until the process ends.
    auto* lib = new VendorLibrary;
    const TestOverrides& o = overrides();
    LoadRequest request;
    request.library = o.library ? *o.library : embeddedKvtApp();
    request.wrapper = o.wrapper ? *o.wrapper : embeddedKvtAppWrap();
    request.directory = o.directory;
    loadVendorLibrary(*lib, request);
    return *lib;
}

}  // namespace

const VendorLibrary& vendorLibrary() {
    // A function-local static gives the one-time creation: the first caller
    // creates, concurrent callers block until it is done.
    static const VendorLibrary& lib = createVendorLibrary();
    return lib;
}

namespace {
std::atomic<FatalHandler> g_fatalHandler{nullptr};
}  // namespace

void setFatalHandler(FatalHandler handler) {
    g_fatalHandler.store(handler);
}

void fatal(std::string_view message) {
    if (const FatalHandler handler = g_fatalHandler.load())
        handler(message);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::_Exit(1);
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

void configureLibraryLog(const VendorLibrary& lib, std::string logPath) {
    if (logPath.find('\0') != std::string::npos)
        fatal("Failed to create CString from log path");
    // Only this entry point is needed to finish loading; a missing one is
    // fatal here, the others at their first use.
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
