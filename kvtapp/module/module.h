// The library's hold on its own code: once it runs a thread of its own or
// has a hook installed, the module must stay mapped until the process ends,
// whatever the host does with its handle.
#pragma once

#include <functional>

namespace kvtapp {

// Keeps the library loaded for the rest of the process. Windows: a pinning
// reference (GetModuleHandleExW with GET_MODULE_HANDLE_EX_FLAG_PIN), after
// which FreeLibrary no longer unmaps it. Elsewhere the library is linked with
// -z nodelete, so unloading never unmaps it and there is nothing to do.
// Idempotent and thread-safe.
void pinModule();

// Pins the module, then starts a detached thread running work. Throws
// std::system_error when the system cannot start a thread.
void startDetachedThread(std::function<void()> work);

// Names the calling thread (at most 15 characters), as thread lists show it
// (`ps -L`, /proc/PID/task/*/comm); nothing where threads have no names.
// The library's threads are named kvt-*.
void nameThisThread(const char* name);

// Tests: after `skipped` more starts, one start fails as it would on a
// system out of threads. Negative: none fails.
void failThreadStartForTests(int skipped);

// Tests: whether pinModule has pinned (always false where nothing is pinned).
bool modulePinned();

}  // namespace kvtapp
