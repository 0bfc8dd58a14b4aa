// Loading the built wrapper library the way a host program does, by full
// path, with KVTApp found beside it.
#pragma once

#include <string>

namespace wraptest {

// The folder of the running test program (the build's bin folder, where
// both libraries are).
std::string programDir();
// The wrapper's and the update library's file names in that folder.
std::string wrapperFileName();
std::string kvtappFileName();
// Lets go of a library opened by openLibrary; true when the system took it.
bool closeLibrary(void* library);
// Whether the library at that path is still mapped into the process.
bool stillLoaded(const std::string& path);
// Opens the library; null with `error` set on failure.
void* openLibrary(const std::string& path, std::string* error);
void* findSymbol(void* library, const char* name);
void setEnvironment(const char* name, const char* value);

}  // namespace wraptest
