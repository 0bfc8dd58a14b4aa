// Linux and other POSIX systems: the files go into a private folder (mode
// 0700, owned by this user) under the user's temporary directory, so no other
// user can replace them between writing and loading. The wrapper finds
// libKVTApp.so through its own folder (its RUNPATH is $ORIGIN); the search
// path is left alone.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "loader.h"

namespace tervane::kvt {
namespace {

namespace fs = std::filesystem;

std::string systemError(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Creates the folder when missing; refuses one that another user could write
// to or that is not ours, since we are about to load code from it.
void makePrivateDirectory(const fs::path& dir, const fs::path& firstFile) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        fatal("Failed to create temporary DLL file at " + firstFile.string() + ": " +
              systemError(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        fatal("Failed to create temporary DLL file at " + firstFile.string() + ": " +
              systemError(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        fatal("Failed to create temporary DLL file at " + firstFile.string() + ": " + dir.string() +
              " is not a private folder of this user");
}

// Writes a new file beside the target and renames it over the target, so a
// copy of the program that has the old file mapped keeps running on the old
// content instead of crashing on a truncated file.
void writeLibraryFile(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        fatal("Failed to create temporary DLL file at " + path.string() + ": " +
              systemError(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            fatal("Failed to write to temporary DLL file at " + path.string() + ": " +
                  systemError(error));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0700) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        fatal("Failed to write to temporary DLL file at " + path.string() + ": " +
              systemError(error));
    }
}

fs::path defaultDirectory() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec)
        base = "/tmp";
    return base / ("tervane-" + std::to_string(::geteuid()));
}

}  // namespace

void loadVendorLibrary(VendorLibrary& lib, const LoadRequest& request) {
    const fs::path dir = request.directory ? *request.directory : defaultDirectory();
    VendorLibraryAccess::setDirectory(lib, dir);
    const fs::path libraryPath = dir / "libKVTApp.so";
    const fs::path wrapperPath = dir / "libKVTAppWrap.so";

    makePrivateDirectory(dir, libraryPath);
    writeLibraryFile(libraryPath, request.library);
    writeLibraryFile(wrapperPath, request.wrapper);

    void* module = ::dlopen(wrapperPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* error = ::dlerror();
        fatal(
            std::string("Failed to load libKVTAppWrap.so. Ensure it is in the temp directory.: ") +
            (error ? error : "unknown error"));
    }
    VendorLibraryAccess::setModule(lib, module);

    for (int i = 0; i < VendorLibrary::kEntryCount; ++i) {
        const auto which = static_cast<VendorLibrary::Entry>(i);
        VendorLibrary::Resolved& r = VendorLibraryAccess::entry(lib, which);
        ::dlerror();
        r.address = ::dlsym(module, VendorLibrary::entryName(which));
        if (r.address == nullptr) {
            const char* error = ::dlerror();
            r.error =
                error ? error : std::string(VendorLibrary::entryName(which)) + ": null symbol";
        }
    }

    configureLibraryLog(lib, (dir / "KVTApp.log.txt").string());
}

}  // namespace tervane::kvt
