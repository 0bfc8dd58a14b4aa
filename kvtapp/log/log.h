// The library's own logging, used by every other room of KVTApp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

namespace kvtapp::log {

// kTrace: the protocol trace, forwarded only while tracing is on.
enum Level : int { kInfo = 1, kError = 2, kConsoleOnly = 3, kTrace = 4 };

// Hands text to the host callback unless level is kConsoleOnly, level is
// kTrace and tracing is off, or no callback is installed.
void forward(int level, const std::string& text, bool flag);

// Tracing is on while the environment variable KVTAPP_TRACE is "1" when
// SetLogSetting is called; each call reads it again.
bool traceEnabled();

// Level 2, callback only.
void logError(const std::string& text, bool flag);

// Marks the console (an empty line, and on Windows a dark yellow text colour
// around the call) and forwards the message. The text itself never reaches
// the console, so a level 3 message shows only as an empty line. Standard
// output that is not a console or terminal (a pipe, a file) gets no mark, nor
// does any while KVTAPP_CONSOLE_MARKS was "0" at the last SetLogSetting.
void logMessage(int level, bool flag, const std::string& text);

// "YYYY-MM-DD HH:MM:SS.mmm" in local time for a time in 100 ns units since
// 1970-01-01 UTC.
std::string formatTimestamp(std::int64_t unitsSince1970);

// Keeps the later half of the file (from byte size / 2 on), moved to the
// front in bounded chunks, whatever the file's size.
void trimLogFile(const std::string& path);

// One pass of the writer: trim when the file is over the limit, then append
// every queued line. Returns the number of lines written. The writer thread
// calls this once lines are queued, at most every 100 ms; tests may call it
// directly (cycles never overlap: once it returns, a cycle the writer was
// running has ended, and the next one reads the current settings).
std::size_t runWriterCycle();

// How many writer threads this process has started (0 or 1); how many lines
// were ever queued, and how many of them are in a file (written and closed).
int writerThreadsStarted();
std::uint64_t linesQueued();
std::uint64_t linesWritten();

namespace platform {
// Log paths are 8-bit text. On Windows a path that is valid UTF-8 and holds
// non-ASCII characters is used in its UTF-16 form; any other text is read in
// the ANSI code page. Elsewhere the bytes are the path.
// Size of the file, or nothing when it does not exist or cannot be queried.
std::optional<std::uint64_t> fileSize(const std::string& path);
// fopen with a path as above.
std::FILE* openFile(const std::string& path, const char* mode);
// fopen mode for appending in text mode (CR LF line ends on Windows).
const char* appendTextMode();
// Local calendar time of a time_t.
bool localTime(std::int64_t seconds, struct std::tm* out);
// Is standard output a console or terminal?
bool stdoutIsConsole();
// Console text attribute of the standard output handle; no-op without one.
void setConsoleAttribute(int attribute);
// 64-bit seek on a stdio stream.
int seek(std::FILE* file, std::uint64_t offset);
// Cuts the file open as `file` to `size` bytes (after flushing it).
bool truncate(std::FILE* file, std::uint64_t size);
// An environment variable of the process, read from the process's own
// environment (not a runtime's copy of it); nothing when unset.
std::optional<std::string> environment(const char* name);
}  // namespace platform

}  // namespace kvtapp::log
