/*
 * Starts the library's detached threads, pinning the module first, and lets tests make one start
 * fail.
 */
#ifdef __linux__
#include <pthread.h>
#endif

#include <atomic>
#include <system_error>
#include <thread>

#include "module/module.h"

namespace kvtapp {
namespace {

// Starts to let through before one fails; negative when none fails.
std::atomic<int> g_startsBeforeFailure{-1};

}  // namespace

void startDetachedThread(std::function<void()> work) {
    for (int left = g_startsBeforeFailure.load(); left >= 0;) {
        // With skipped = 1, the first start lowers 1 to 0 and proceeds, the second lowers 0 to -1
        // and throws.
        if (g_startsBeforeFailure.compare_exchange_weak(left, left - 1)) {
            if (left == 0)
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            break;
        }
    }
    // Pinning comes first, so the new thread's code cannot be unmapped under it.
    pinModule();
    std::thread(std::move(work)).detach();
}

void nameThisThread([[maybe_unused]] const char* name) {
#ifdef __linux__
    pthread_setname_np(pthread_self(), name);
#endif
}

void failThreadStartForTests(int skipped) {
    g_startsBeforeFailure = skipped;
}

}  // namespace kvtapp
