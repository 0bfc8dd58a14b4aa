// Delivery of one manager's events to its callback.
//
// Raising never waits for the receiver: the event is queued and one delivery
// thread per queue calls the callback, in the order the events were raised,
// holding the process-wide callback lock so that no two callbacks of the
// library ever run at once. The payload belongs to the queue entry and is
// freed after the callback has returned.
//
// A thread that is itself inside a callback (it holds the callback lock, so
// no delivery thread can run) may deliver a queue's events in its place, in
// the same order: an update run the host starts from a callback reports its
// progress while it runs, as nested callbacks on the host's own thread.
// Events are taken off a queue only under the callback lock, so the two ways
// never pass each other.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kvtapp::manager {

// Takes the process-wide callback lock for one HidEventCallback (delivery
// threads and the report pump), and marks the thread as inside a callback
// until it ends.
class CallbackScope {
public:
    CallbackScope();
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

    // Whether the calling thread is inside a callback of the library.
    static bool active();

private:
    std::lock_guard<std::mutex> lock_;
};

class EventQueue {
public:
    using Deliver = std::function<void(int event, void* data, int length)>;

    explicit EventQueue(Deliver deliver);
    // Delivers what is still queued, then stops the thread. Managers never
    // destroy theirs; tests do.
    ~EventQueue();

    // Copies the payload (may be null when length is 0) and returns at once.
    // Starts the delivery thread with the first event.
    void post(int event, const void* data, int length);

    // On a thread inside a callback: delivers every event queued now, in
    // order, before returning (callbacks nested in the running one).
    // Elsewhere it does nothing: the delivery thread has them. Never called
    // with a lock held that a callback's calls into the library may take.
    void deliverHereInsideCallback();

    // Events raised but not yet delivered (for tests).
    std::size_t pending();

private:
    struct Event {
        int code;
        std::vector<std::uint8_t> payload;
        bool hasPayload;
    };
    void run();
    // With the callback lock held: delivers the oldest queued event, if any.
    bool deliverOne();

    Deliver deliver_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Event> queue_;   // guarded by mutex_; popped under the callback lock too
    std::size_t inFlight_ = 0;  // guarded by mutex_
    bool stopping_ = false;     // guarded by mutex_
    std::thread thread_;        // started under mutex_
};

}  // namespace kvtapp::manager
