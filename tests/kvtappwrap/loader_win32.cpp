#include <windows.h>

#include <cstdlib>

#include "loader.h"

namespace wraptest {

std::string programDir() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path);
    return s.substr(0, s.find_last_of("\\/"));
}

std::string wrapperFileName() {
    return "KVTAppWrap.dll";
}

std::string kvtappFileName() {
    return "KVTApp.dll";
}

bool closeLibrary(void* library) {
    return FreeLibrary(static_cast<HMODULE>(library)) != 0;
}

bool stillLoaded(const std::string& path) {
    return GetModuleHandleA(path.substr(path.find_last_of("\\/") + 1).c_str()) != nullptr;
}

void* openLibrary(const std::string& path, std::string* error) {
    // As the updater does: the libraries' folder first on the search path,
    // so the wrapper's load-time import of KVTApp.dll is found there.
    const std::string dir = path.substr(0, path.find_last_of("\\/"));
    std::string searchPath = dir;
    searchPath += ';';
    if (const char* old = std::getenv("PATH"))
        searchPath += old;
    setEnvironment("PATH", searchPath.c_str());
    HMODULE library = LoadLibraryA(path.c_str());
    if (library == nullptr)
        *error = "LoadLibrary failed: " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(library);
}

void* findSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void setEnvironment(const char* name, const char* value) {
    // The libraries read the C runtime's copy of the environment.
    _putenv_s(name, value);
    SetEnvironmentVariableA(name, value);
}

}  // namespace wraptest
