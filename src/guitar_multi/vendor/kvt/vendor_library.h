// The program's only way to reach the update library: the flat C wrapper
// KVTAppWrap, written out of the program together with KVTApp and loaded at
// run time.
//
// On first use the binding writes both library files into the temporary
// directory (Windows: "KVTApp.dll" and "KVTAppWrap.dll" in the user's
// temporary directory, which is also put first on the process "PATH";
// elsewhere: "libKVTApp.so" and "libKVTAppWrap.so" in a private 0700 folder
// under the user's temporary directory), loads the wrapper, resolves its
// eight entry points and points the library log at "KVTApp.log.txt" beside
// them. A library file that cannot be written (folder not writable, another
// running copy holding it loaded) is used as it is when it already holds
// exactly the embedded bytes. Any other failure while loading is a LoadError.
// The binding lives until the process ends; the wrapper is never unloaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#if defined(_WIN32)
#define TERVANE_KVT_CALL __cdecl
#else
#define TERVANE_KVT_CALL
#endif

namespace tervane::kvt {

// An update manager inside the library. Opaque: only ever passed back.
struct HidManager;

// The library's log callback: context (null), level (1 information, 2 error),
// the message (valid during the call only) and a flag.
using LogCallback = void(TERVANE_KVT_CALL*)(void* context, int level, const char* message,
                                            bool flag);
// The manager's event callback: manager, event code, event data (owned by the
// library, valid during the call only) and its length in bytes. Called on the
// library's own threads.
using HidEventCallback = void(TERVANE_KVT_CALL*)(HidManager* manager, int code, const void* data,
                                                 int length);

// The eight entry points. Images and sizes are the two arrays of an
// ImageTable (catalog.h).
using SetLogSettingFn = void(TERVANE_KVT_CALL*)(LogCallback callback, const char* path, int limit);
using SaveLogToLocalFileFn = void(TERVANE_KVT_CALL*)(const char* text);
// window: the HWND that receives device notifications (may be null); config:
// a 612-byte HidManagerConfig, copied by the library. Null means failure.
using NewHidManagerFn = HidManager*(TERVANE_KVT_CALL*)(void* window, HidEventCallback callback,
                                                       const void* config);
using SetHidDeviceFn = void(TERVANE_KVT_CALL*)(HidManager* manager, void* device);
using GetHidDeviceFn = void*(TERVANE_KVT_CALL*)(HidManager* manager);
using GetHidDeviceInfoFn = void*(TERVANE_KVT_CALL*)(HidManager* manager);
// The library returns a C++ bool; only its low 8 bits are defined, so it is
// read as a byte: nonzero means the images were accepted.
using CheckICsBinDataFn = std::uint8_t(TERVANE_KVT_CALL*)(HidManager* manager,
                                                          const std::uint8_t* const* images,
                                                          const std::uint32_t* sizes);
// Returns UpdateResult_E: 4 means success.
using StartUpdateDeviceFn = std::int32_t(TERVANE_KVT_CALL*)(HidManager* manager,
                                                            const std::uint8_t* const* images,
                                                            const std::uint32_t* sizes);

inline constexpr int kUpdateResultSuccess = 4;
inline constexpr int kUpdateResultBadImage = 2;

// The loaded wrapper. Immutable once created; use it from any thread without
// locking. Each accessor returns the resolved entry point, or, when the name
// could not be resolved, ends the program with "Expected function, got
// error." followed by the resolution error. Take the entry point at the
// moment of the call; do not cache a missing one's absence.
class VendorLibrary {
public:
    SetLogSettingFn setLogSetting() const;
    SaveLogToLocalFileFn saveLogToLocalFile() const;
    NewHidManagerFn newHidManager() const;
    SetHidDeviceFn setHidDevice() const;
    GetHidDeviceFn getHidDevice() const;
    GetHidDeviceInfoFn getHidDeviceInfo() const;
    CheckICsBinDataFn checkICsBinData() const;
    StartUpdateDeviceFn startUpdateDevice() const;

    // The folder holding the written library files and the library's log.
    const std::filesystem::path& directory() const { return directory_; }

    // Entry points in resolution order.
    enum Entry {
        kSetLogSetting,
        kSaveLogToLocalFile,
        kNewHidManager,
        kSetHidDevice,
        kGetHidDevice,
        kGetHidDeviceInfo,
        kCheckICsBinData,
        kStartUpdateDevice,
        kEntryCount
    };
    static const char* entryName(Entry entry);

    struct Resolved {
        void* address = nullptr;  // null when the name did not resolve
        std::string error;        // why, when address is null
    };

private:
    friend struct VendorLibraryAccess;
    void* entry(Entry which) const;

    std::filesystem::path directory_;
    void* module_ = nullptr;
    Resolved entries_[kEntryCount];
};

// Why the binding could not be created: the message names the file or step
// and the system's reason ("Failed to create temporary DLL file at ...").
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The process's binding, created by the first call; concurrent first callers
// wait until it exists. Later calls return the same object and touch neither
// files nor the environment. Throws LoadError when loading failed; it is
// tried once per process, and every later call throws the same error.
const VendorLibrary& vendorLibrary();

// vendorLibrary() for the firmware service, which cannot go on without it: a
// LoadError ends the program through fatal() with its message.
const VendorLibrary& vendorLibraryOrExit();

// Ends the program: writes message and a line break to the standard error
// stream, shows it through the fatal notice when one is set, and exits with
// status 1 (no static destructors run, because the library's threads may
// still be running).
[[noreturn]] void fatal(std::string_view message);

// Shows fatal()'s message to the user once it is on standard error; the
// window program sets one (a message box), since nobody reads its standard
// error, and tervane-flash one that ends with its own exit status. A notice
// may end the process itself; when it returns, fatal() exits with 1. Set it
// once, before the first use of the binding.
using FatalNotice = void (*)(std::string_view message);
void setFatalNotice(FatalNotice notice);

namespace testing {

// Hooks for tests. Each must be called before the first vendorLibrary() of
// the process and takes effect for that first call only.

// Use dir for the library files and the log instead of the system's
// temporary directory (on Linux: dir itself, instead of a private folder under
// the temporary directory; it is created with mode 0700 when missing).
void setTemporaryDirectory(const std::filesystem::path& dir);

// Write these bytes instead of the embedded KVTApp and KVTAppWrap, e.g. a
// test-built wrapper that records calls. The spans must stay valid for the
// process. The wrapper must import the library under the platform's file name
// ("KVTApp.dll" / "libKVTApp.so", found through its own folder on Linux).
void setLibraryFiles(std::span<const std::uint8_t> library, std::span<const std::uint8_t> wrapper);

}  // namespace testing

}  // namespace tervane::kvt
