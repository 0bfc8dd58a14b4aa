// Creating the binding: the platform part (files, search path, loading,
// symbol lookup) behind one function, one implementation per platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "vendor_library.h"

namespace tervane::kvt {

struct LoadRequest {
    std::span<const std::uint8_t> library;  // KVTApp
    std::span<const std::uint8_t> wrapper;  // KVTAppWrap
    // The folder to use instead of the system's temporary directory.
    std::optional<std::filesystem::path> directory;
};

// The fields of a VendorLibrary, filled by the loader.
struct VendorLibraryAccess {
    static void setDirectory(VendorLibrary& lib, std::filesystem::path dir) {
        lib.directory_ = std::move(dir);
    }
    static void setModule(VendorLibrary& lib, void* module) { lib.module_ = module; }
    static VendorLibrary::Resolved& entry(VendorLibrary& lib, VendorLibrary::Entry which) {
        return lib.entries_[which];
    }
};

// Writes the files, loads the wrapper, resolves the entry points and sets the
// library log. Every failure throws LoadError. Platform code:
// loader_win32.cpp, loader_posix.cpp.
void loadVendorLibrary(VendorLibrary& lib, const LoadRequest& request);

// Shared by both loaders: NUL check of the log path, then KVT_SetLogSetting.
void configureLibraryLog(VendorLibrary& lib, std::string logPath);

}  // namespace tervane::kvt
