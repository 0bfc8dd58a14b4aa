#include "manager/event_queue.h"

#include "module/module.h"

namespace kvtapp::manager {

std::mutex& deviceCallbackMutex() {
    // Never destroyed: detached delivery threads may still take it at exit.
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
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

std::size_t EventQueue::pending() {
    std::lock_guard lock(mutex_);
    return queue_.size() + inFlight_;
}

void EventQueue::run() {
    nameThisThread("kvt-events");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return;  // stopping, and everything was delivered
        Event e = std::move(queue_.front());
        queue_.pop_front();
        ++inFlight_;
        lock.unlock();
        {
            // The queue's own lock is released first: a callback may raise
            // events of its own, and no lock is held while taking another.
            std::lock_guard callbackLock(deviceCallbackMutex());
            deliver_(e.code, e.hasPayload ? e.payload.data() : nullptr, int(e.payload.size()));
        }
        lock.lock();
        --inFlight_;
    }
}

}  // namespace kvtapp::manager
