// What tervane-flash needs from the operating system beyond the C++ library.
// One implementation per platform (platform_posix.cpp, platform_win32.cpp).
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace tervane::flash::platform {

// Whether the stream is an interactive terminal (progress bar and colour) or
// a pipe or file (plain lines, no control characters).
bool isTerminal(std::FILE* stream);

// The terminal's width in cells for a stream that is one; otherwise COLUMNS
// when set, else 80.
int terminalColumns(std::FILE* stream);

void setEnvironment(const char* name, const std::string& value);

// A reader that closes its end of the output early (`| head`, a pager
// quit) must not end the process in the middle of an update: writes to it
// fail instead (POSIX ignores SIGPIPE; Windows has no such signal).
void ignoreBrokenPipes();

// Calls handler, on a thread of its own, for each Ctrl-C, SIGTERM or SIGHUP
// from now on, in place of the system's default (ending the process), with
// the exit code that stop would give (130, 143, 129). On Windows the console
// closing, a logoff or a shutdown count as SIGHUP; the system ends the
// process a few seconds after those whatever it does, so `urgent` is true:
// the handler stops at once. Call before any other thread starts. A signal
// the process was started with ignored stays ignored. A file-size limit
// (SIGXFSZ) makes the write that passes it fail instead of ending the
// process.
void watchInterrupts(void (*handler)(int exitCode, bool urgent));

// The native window the update library registers for device notifications:
// on Windows a hidden window of the calling thread, whose messages
// pumpMessages() dispatches (the library watches arrivals through a hook on
// that thread); null where notices come without a window.
void* createDeviceWindow();

// Dispatches the calling thread's pending window messages; nothing elsewhere.
// Called by every wait on the main thread each time it wakes.
void pumpMessages();

// The USB flags reset of the window's prepare commands, as "prepare" runs
// it: the exit code and one line saying what happened. On Windows, an
// elevated process deletes the keys that are there (none there: nothing to
// reset, and nothing logged); a process without administrator rights runs
// "prepare" in an elevated copy (started through the elevation prompt),
// waits for it and takes its line and exit code.
struct UsbFlagsOutcome {
    int code = 0;
    std::string line;
};
UsbFlagsOutcome resetUsbFlags();

// Wakes the thread waiting on it from any other thread, with no time slices.
// One thread waits at a time. On Windows a wait also ends when a window
// message comes for the waiting thread (device notices arrive as messages of
// the thread that created the device window), for the caller to dispatch.
class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // The wait under way, or else the next one, returns at once.
    void set();
    // Returns once set() was called since the last wait returned, a window
    // message is waiting (Windows), or the deadline has passed.
    void wait(std::chrono::steady_clock::time_point deadline);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tervane::flash::platform
