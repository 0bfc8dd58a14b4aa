/*
 * Drives the tests' view of the system through process-wide state: environment variables, the
 * loader's list of modules and the file size limit. Nothing here restores what it changes, so
 * later tests in the same process see it too. Symbol lookup starts from the module lookup and
 * therefore finds libraries that are already loaded.
 */
#include <dlfcn.h>
#include <link.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "test_platform.h"

namespace tervane::test {

const char* const kLibraryFile = "libKVTApp.so";
const char* const kWrapperFile = "libKVTAppWrap.so";

void setUserTemporaryDirectory(const std::filesystem::path& dir) {
    ::setenv("TMPDIR", dir.c_str(), 1);
}

std::filesystem::path bindingDirectory(const std::filesystem::path& base) {
    // For effective user id 1000 and base /tmp this gives /tmp/tervane-1000.
    return base / ("tervane-" + std::to_string(::geteuid()));
}

std::optional<std::string> searchPath() {
    // Copied into a string at once, because a later setenv or unsetenv may invalidate the pointer.
    // A variable that is set but empty gives an empty string, not nothing.
    const char* value = std::getenv("PATH");
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void setSearchPath(const std::optional<std::string>& value) {
    if (value)
        ::setenv("PATH", value->c_str(), 1);
    else
        ::unsetenv("PATH");
}

std::optional<std::filesystem::path> loadedModule(const std::string& fileName) {
    struct Search {
        std::string name;
        std::optional<std::filesystem::path> found;
    } search{fileName, std::nullopt};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            // The main program is listed with an empty name, so it is skipped. Only the last path
            // component is compared, which finds the library whatever folder it was loaded from.
            if (info->dlpi_name != nullptr && *info->dlpi_name != '\0' &&
                std::filesystem::path(info->dlpi_name).filename() == s->name) {
                // The first match wins: the nonzero return ends the walk.
                s->found = std::filesystem::path(info->dlpi_name);
                return 1;
            }
            return 0;
        },
        &search);
    return search.found;
}

void* loadedSymbol(const std::string& fileName, const char* symbol) {
    const auto path = loadedModule(fileName);
    if (!path)
        return nullptr;
    // RTLD_NOLOAD keeps the lookup from loading anything: dlopen gives a handle only if the module
    // is already in the process.
    void* module = ::dlopen(path->c_str(), RTLD_NOW | RTLD_NOLOAD);
    return module ? ::dlsym(module, symbol) : nullptr;
}

void blockLibraryFile(const std::filesystem::path& dir) {
    // A folder others may write to is refused before anything is written.
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
}

void blockWriting(const std::filesystem::path&) {
    // Root may write anywhere, but not past the file size limit.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
    // Only the soft limit drops to 0; the hard limit goes back as it was read.
    limit.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

void setEnvironment(const char* name, const char* value) {
    ::setenv(name, value, 1);
}

}  // namespace tervane::test
