// The update library's own messages. The binding installs a callback that
// drops them; tervane-flash installs its own in their place (the library
// takes a new callback at any time) to show them with --verbose and to keep
// them, with the program's log lines, in the --log-file through the library's
// log writer (SaveLogToLocalFile), the file a bug report asks for.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "chip_trace.h"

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

// The chip trace of the library's runs, which the service follows
// (chip_trace.h): the progress view and the failure summary read it too.
using firmware::ChipTrace;
using firmware::chipTrace;
using firmware::parseChipBegin;

// Queues a line for the log file, when there is one.
void keepInLogFile(std::string_view line);

// Queues lastLine, marked as this process's ("... (run 3f2a...)"), and waits
// (at most `limit`) until the library's writer, which appends every 100 ms,
// has written it: every line queued before it is in the file then. True at
// once without a file.
bool flushLogFile(std::string_view lastLine, std::chrono::milliseconds limit);

}  // namespace tervane::flash
