// Delivery of one manager's events to its callback.
//
// Raising never waits for the receiver: the event is queued and one delivery
// thread per queue calls the callback, in the order the events were raised,
// holding the process-wide callback lock so that no two callbacks of the
// library ever run at once. The payload belongs to the queue entry and is
// freed after the callback has returned.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kvtapp::manager {

// Held while any HidEventCallback runs (delivery threads and the report pump).
std::mutex& deviceCallbackMutex();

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

    // Events raised but not yet delivered (for tests).
    std::size_t pending();

private:
    struct Event {
        int code;
        std::vector<std::uint8_t> payload;
        bool hasPayload;
    };
    void run();

    Deliver deliver_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Event> queue_;   // guarded by mutex_
    std::size_t inFlight_ = 0;  // guarded by mutex_
    bool stopping_ = false;     // guarded by mutex_
    std::thread thread_;        // started under mutex_
};

}  // namespace kvtapp::manager
