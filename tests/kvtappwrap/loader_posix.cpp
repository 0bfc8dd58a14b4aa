/*
 * Backs the loader functions with the dynamic linker's dlopen family, and finds the test program's
 * folder through the /proc/self/exe link.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "loader.h"

namespace wraptest {

std::string programDir() {
    char path[PATH_MAX] = {};
    // readlink adds no terminating zero, so the string is cut to the returned length; on failure
    // it is empty.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string s(path, n > 0 ? std::size_t(n) : 0);
    return s.substr(0, s.rfind('/'));
}

std::string wrapperFileName() {
    return "libKVTAppWrap.so";
}

std::string kvtappFileName() {
    return "libKVTApp.so";
}

bool closeLibrary(void* library) {
    return dlclose(library) == 0;
}

bool stillLoaded(const std::string& path) {
    // RTLD_NOLOAD maps nothing new, but a hit still adds a reference, which is given back below so
    // that asking does not itself keep the library loaded.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library != nullptr)
        dlclose(library);
    return library != nullptr;
}

void* openLibrary(const std::string& path, std::string* error) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        *error = dlerror();
    return library;
}

void* findSymbol(void* library, const char* name) {
    return dlsym(library, name);
}

void setEnvironment(const char* name, const char* value) {
    setenv(name, value, 1);
}

}  // namespace wraptest
