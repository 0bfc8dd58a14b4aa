// Log facility of the update library.
//
// The library hands every message of its own to a host callback. Separately,
// the host may append timestamped lines to a size-limited log file: lines are
// queued in memory and a background writer appends them every 100 ms.
#pragma once

#include "kvtapp/export.h"

#ifdef __cplusplus
#include <cstdbool>
#else
#include <stdbool.h>
#endif

// Host log callback: context (always null), level, the message (valid only
// during the call) and a flag no part of the library interprets. May be called
// on any library thread, several at once. Levels:
//   1  information
//   2  error
//   4  protocol trace, a debug level: every download-channel frame, protocol
//      names, error positions, checksum mismatches. Sent only when the
//      environment variable KVTAPP_TRACE is "1" at the time of SetLogSetting
//      (read again by every call); off otherwise.
// Level 3 never leaves the library. A host should treat levels it does not
// know as information, not as errors.
typedef void(KVTAPP_CALL* LogCallback)(void* context, int level, const char* message, bool flag);

// Installs the callback (null drops messages) and, when path is not empty and
// limit > 3, the log file and its size limit in bytes. The first such call
// starts the writer; later ones switch it to the new file at its next cycle.
// path is 8-bit text: on Windows, text that is valid UTF-8 and holds non-ASCII
// characters is taken as UTF-8, anything else in the ANSI code page.
// path must not be null. Reports no failure. Starting the writer pins the
// library (see kvtapp/export.h). Some messages also mark a console on
// standard output with an empty line; every call turns the marks off while
// the environment variable KVTAPP_CONSOLE_MARKS is "0", on otherwise (a
// terminal program whose output is its interface).
KVTAPP_EXPORT void KVTAPP_CALL SetLogSetting(LogCallback callback, const char* path, int limit);

// Queues "<local time with milliseconds> <text>" for the log file. text must
// not be null. Lines queued while no usable file is set stay queued.
KVTAPP_EXPORT void KVTAPP_CALL SaveLogToLocalFile(const char* text);
