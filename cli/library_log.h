// The update library's own messages. The binding installs a callback that
// drops them; tervane-flash installs its own in their place (the library
// takes a new callback at any time) to show them with --verbose and to keep
// them, with the program's log lines, in the --log-file through the library's
// log writer (SaveLogToLocalFile), the file a bug report asks for.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tervane::flash {

struct LibraryLogOptions {
    bool verbose = false;  // library messages on standard error
    std::string file;      // empty: no log file
};

// Once, after the binding has loaded the library and before any manager
// exists.
void routeLibraryLog(const LibraryLogOptions& options);

// When the library last sent a message (its device traffic is logged report
// by report), or the clock's epoch before the first one.
std::chrono::steady_clock::time_point lastLibraryMessageAt();

// The chips the library's update run began since clearChipTrace(), by index
// in the variant's chip list, from its trace ("Begin Update IC Index : N"):
// the first and the last, -1 before any. A chip's line comes before any
// progress event of that chip.
struct ChipTrace {
    int first = -1;
    int last = -1;
};
ChipTrace chipTrace();
void clearChipTrace();

// The index in a "Begin Update IC Index : N" line, or -1.
int parseChipBegin(std::string_view message);

// Queues a line for the log file, when there is one.
void keepInLogFile(std::string_view line);

// Queues lastLine, marked as this process's ("... (run 3f2a...)"), and waits
// (at most `limit`) until the library's writer, which appends every 100 ms,
// has written it: every line queued before it is in the file then. True at
// once without a file.
bool flushLogFile(std::string_view lastLine, std::chrono::milliseconds limit);

}  // namespace tervane::flash
