// What the binding tests need from the operating system, one file per
// platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace tervane::test {

// Makes the system report dir as the user's temporary directory.
void setUserTemporaryDirectory(const std::filesystem::path& dir);

// The folder the binding writes into when the system reports base as the
// temporary directory.
std::filesystem::path bindingDirectory(const std::filesystem::path& base);

// The process "PATH" as UTF-8 (nothing when absent); setting nothing removes it.
std::optional<std::string> searchPath();
void setSearchPath(const std::optional<std::string>& value);

// Full path of the loaded module with this file name, if one is loaded.
std::optional<std::filesystem::path> loadedModule(const std::string& fileName);
// Address of an export of that loaded module, or null.
void* loadedSymbol(const std::string& fileName, const char* symbol);

// Makes writing the library file of dir fail at creation.
void blockLibraryFile(const std::filesystem::path& dir);

// Makes writing the two library files already in dir fail, leaving them as
// they are: for the rest of the process no file can grow (POSIX), or both
// are held open as a running copy of the program would hold them (Windows).
void blockWriting(const std::filesystem::path& dir);

#ifdef _WIN32
// Does what another copy of the program starting at the same moment does with
// file: holds it open for writing (nothing else can open it meanwhile), writes
// bytes, closes it after `writing`, then holds it open for reading as its
// loader would. Returns once the file is held; the rest goes on in a thread.
void writeAsAnotherCopy(const std::filesystem::path& file, std::span<const std::uint8_t> bytes,
                        std::chrono::milliseconds writing);
#endif

// Sets an environment variable of the process.
void setEnvironment(const char* name, const char* value);

// File names of the two libraries on this platform.
extern const char* const kLibraryFile;
extern const char* const kWrapperFile;

}  // namespace tervane::test
