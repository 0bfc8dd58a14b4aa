#include "manager/event_queue.h"

#include "module/module.h"

namespace kvtapp::manager {

namespace {

// Callbacks the calling thread is inside (nested ones counted too).
thread_local int t_callbackDepth = 0;

std::mutex& deviceCallbackMutex() {
    // Never destroyed: detached delivery threads may still take it at exit.
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}

}  // namespace

CallbackScope::CallbackScope() : lock_(deviceCallbackMutex()) {
    ++t_callbackDepth;
}

CallbackScope::~CallbackScope() {
    --t_callbackDepth;
}

bool CallbackScope::active() {
    return t_callbackDepth > 0;
}

EventQueue::EventQueue(Deliver deliver) : deliver_(std::move(deliver)) {}

EventQueue::~EventQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void EventQueue::post(int event, const void* data, int length) {
    Event e{event, {}, data != nullptr};
    if (data != nullptr && length > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        e.payload.assign(bytes, bytes + length);
    }
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(e));
        if (!thread_.joinable()) {
            pinModule();  // the thread outlives any unload
            thread_ = std::thread([this] { run(); });
        }
    }
    wake_.notify_one();
}

void EventQueue::deliverHereInsideCallback() {
    // The callback lock is this thread's: no delivery thread takes an event
    // meanwhile, and the nested callbacks keep the lock's promise.
    if (!CallbackScope::active())
        return;
    while (deliverOne()) {
    }
}

std::size_t EventQueue::pending() {
    std::lock_guard lock(mutex_);
    return queue_.size() + inFlight_;
}

bool EventQueue::deliverOne() {
    Event e{0, {}, false};
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty())
            return false;
        e = std::move(queue_.front());
        queue_.pop_front();
        ++inFlight_;
    }
    // The queue's own lock is released first: a callback may raise events of
    // its own, and no lock is held while taking another.
    deliver_(e.code, e.hasPayload ? e.payload.data() : nullptr, int(e.payload.size()));
    std::lock_guard lock(mutex_);
    --inFlight_;
    return true;
}

void EventQueue::run() {
    nameThisThread("kvt-events");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return;  // stopping, and everything was delivered
        lock.unlock();
        {
            // The event is taken under the callback lock: a callback's thread
            // may have delivered it meanwhile (deliverHereInsideCallback).
            const CallbackScope callback;
            deliverOne();
        }
        lock.lock();
    }
}

}  // namespace kvtapp::manager
