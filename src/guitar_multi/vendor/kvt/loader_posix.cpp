// Linux and other POSIX systems: the files go into a private folder (mode
// 0700, owned by this user) under the user's temporary directory, so no other
// user can replace them between writing and loading. The wrapper finds
// libKVTApp.so through its own folder (its RUNPATH is $ORIGIN); the search
// path is left alone.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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
        throw LoadError("Failed to create temporary DLL file at " + firstFile.string() + ": " +
                        systemError(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        throw LoadError("Failed to create temporary DLL file at " + firstFile.string() + ": " +
                        systemError(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        throw LoadError("Failed to create temporary DLL file at " + firstFile.string() + ": " +
                        dir.string() + " is not a private folder of this user");
}

// True when path is a regular file of ours that nobody else may write and
// that holds exactly `bytes`. It lies in our private folder, so nobody else
// can swap it between this check and loading it.
bool holdsExactly(const fs::path& path, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                (st.st_mode & 022) == 0 && static_cast<std::size_t>(st.st_size) == bytes.size();
    std::vector<std::uint8_t> chunk(1 << 16);
    for (std::size_t at = 0; same && at < bytes.size();) {
        const ssize_t n = ::read(fd, chunk.data(), std::min(chunk.size(), bytes.size() - at));
        if (n < 0 && errno == EINTR)
            continue;
        same = n > 0 && std::equal(chunk.begin(), chunk.begin() + n, bytes.begin() + at);
        at += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    ::close(fd);
    return same;
}

// Writes a new file beside the target and renames it over the target, so a
// copy of the program that has the old file mapped keeps running on the old
// content instead of crashing on a truncated file. Returns why that failed,
// or nothing.
std::optional<std::string> replaceLibraryFile(const fs::path& path,
                                              std::span<const std::uint8_t> bytes) {
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return "Failed to create temporary DLL file at " + path.string() + ": " +
               systemError(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return "Failed to write to temporary DLL file at " + path.string() + ": " +
                   systemError(error);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0700) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return "Failed to write to temporary DLL file at " + path.string() + ": " +
               systemError(error);
    }
    return std::nullopt;
}

// A folder that cannot be written to (read-only, full) still serves when an
// earlier run left exactly these bytes there.
void writeLibraryFile(const fs::path& path, std::span<const std::uint8_t> bytes) {
    if (const auto failure = replaceLibraryFile(path, bytes); failure && !holdsExactly(path, bytes))
        throw LoadError(*failure);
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
        throw LoadError(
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
