// Loading the built wrapper library the way a host program does, by full
// path, with KVTApp found beside it.
#pragma once

#include <string>

namespace wraptest {

// The folder of the running test program (the build's bin folder, where
// both libraries are).
std::string programDir();
// The wrapper's file name in that folder.
std::string wrapperFileName();
// Opens the library; null with `error` set on failure.
void* openLibrary(const std::string& path, std::string* error);
void* findSymbol(void* library, const char* name);
void setEnvironment(const char* name, const char* value);

}  // namespace wraptest
