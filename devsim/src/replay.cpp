// The replay's devices on the virtual bus (replay.h).
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "devsim/replay.h"

namespace devsim {

namespace {

using kvtapp::hid::DeviceIo;
using Kind = ReplayStep::Kind;

constexpr std::uint8_t kInfoCommand = 0xE1;
constexpr std::uint8_t kSetupCommand = 0xE3;
constexpr auto kLongestRecordedPause = std::chrono::seconds(5);

const char* nameOf(Kind kind) {
    switch (kind) {
        case Kind::kWrite:
            return "write";
        case Kind::kSetOutput:
            return "set_output";
        case Kind::kSetFeature:
            return "set_feature";
        case Kind::kGetInput:
            return "get_input";
        case Kind::kGetFeature:
            return "get_feature";
    }
    return "?";
}

std::string hexByte(std::uint8_t b) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", b);
    return text;
}

// The information request (chip id and protocol): it only asks, and how many
// times the host asks before an update depends on how its watchers' timing
// fell, so a replay answers it however often it comes.
bool isInfoRequest(const std::uint8_t* data, std::size_t length) {
    return length > 4 && data[1] == 0xA5 && data[2] == kInfoCommand && data[3] == 0x5A &&
           data[4] == static_cast<std::uint8_t>(kInfoCommand ^ 0xFF);
}

bool isInfoStep(const ReplayStep& step) {
    return step.kind == Kind::kWrite && isInfoRequest(step.data.data(), step.data.size());
}

void sleepMicroseconds(std::int64_t us) {
    if (us > 0)
        std::this_thread::sleep_for(std::min<std::chrono::microseconds>(
            std::chrono::microseconds(us), kLongestRecordedPause));
}

class Replay;

// One device of the recording, answering as it was recorded.
class ReplayBehaviour final : public kvtapp::hid::DeviceBehaviour {
public:
    ReplayBehaviour(Replay& replay, int index, const ReplayDevice& device)
        : replay_(replay), index_(index), device_(device) {}

    bool onWrite(const std::uint8_t* data, std::size_t length, DeviceIo& io) override {
        return sent(Kind::kWrite, data, length, io);
    }
    bool onSetOutputReport(const std::uint8_t* data, std::size_t length, DeviceIo& io) override {
        return sent(Kind::kSetOutput, data, length, io);
    }
    bool onSetFeature(const std::uint8_t* data, std::size_t length, DeviceIo& io) override {
        return sent(Kind::kSetFeature, data, length, io);
    }
    bool onGetInputReport(std::uint8_t* data, std::size_t length, DeviceIo& io) override {
        return got(Kind::kGetInput, data, length, io);
    }
    bool onGetFeature(std::uint8_t* data, std::size_t length, DeviceIo& io) override {
        return got(Kind::kGetFeature, data, length, io);
    }
    void onReadTimedOut(DeviceIo&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        timedOutAfter_ = lastTaken_;
    }

    // Where the host stopped short of the recording on this device, in
    // words; empty when every recorded exchange was made (or the host only
    // left out repeated information requests).
    std::string unfinished();

    // A device the host never talked to but saw go leaves once plugged.
    bool leavesUntouched() const { return device_.leaves && device_.steps.empty(); }

private:
    // The step the host's call must match, or null after a mismatch.
    const ReplayStep* expect(Kind kind, const std::uint8_t* data, std::size_t length, DeviceIo& io);
    void mismatch(const std::string& text, std::int64_t call, DeviceIo& io);
    void stepDone(DeviceIo& io);
    std::string where(std::int64_t call) const;

    bool sent(Kind kind, const std::uint8_t* data, std::size_t length, DeviceIo& io);
    bool got(Kind kind, std::uint8_t* data, std::size_t length, DeviceIo& io);

    Replay& replay_;
    const int index_;
    const ReplayDevice& device_;
    std::mutex mutex_;
    std::size_t next_ = 0;
    bool left_ = false;
    std::int64_t firstStepAt_ = -1;  // recorded time of the first report taken
    std::chrono::steady_clock::time_point firstTaken_;
    int blocks_ = 0;  // block set-ups seen so far
    std::uint32_t blockAddress_ = 0;
    std::int64_t lastTaken_ = 0;       // call of the last recorded exchange made
    std::int64_t timedOutAfter_ = -1;  // lastTaken_ when a read last ran out of time
};

class Replay {
public:
    Replay(kvtapp::hid::VirtualBus& bus, ReplayOptions options, Recording recording)
        : bus_(bus), options_(std::move(options)), recording_(std::move(recording)) {
        for (std::size_t i = 0; i < recording_.devices.size(); ++i)
            behaviours_.push_back(std::make_shared<ReplayBehaviour>(*this, static_cast<int>(i),
                                                                    recording_.devices[i]));
        thread_ = std::thread([this] { run(); });
        thread_.detach();  // lives as long as the process, like the bus
    }

    bool recordedSpeed() const { return options_.recordedSpeed; }

    bool stopped() {
        std::lock_guard<std::mutex> lock(mutex_);
        return mismatch_.has_value();
    }

    // The first mismatch stops the replay: nothing more is plugged.
    void stop(ReplayMismatch found) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (mismatch_)
                return;
            mismatch_ = found;
        }
        std::fprintf(stderr, "replay: %s\n", found.text.c_str());
        std::fflush(stderr);
        wake_.notify_all();
    }

    std::optional<ReplayMismatch> mismatch() {
        std::lock_guard<std::mutex> lock(mutex_);
        return mismatch_;
    }

    // At the end of the run, when no difference stopped the replay: names
    // each device the host stopped short of the recording on, and each it
    // never got to, so that a run that failed says where.
    void reportUnfinished() {
        if (mismatch())
            return;
        std::vector<bool> plugged;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            plugged = plugged_;
        }
        for (std::size_t i = 0; i < behaviours_.size(); ++i) {
            const ReplayDevice& device = recording_.devices[i];
            std::string text;
            if (i < plugged.size() && plugged[i])
                text = behaviours_[i]->unfinished();
            else if (device.follows >= 0)
                text = device.name + " was never plugged: it comes once " +
                       recording_.devices[static_cast<std::size_t>(device.follows)].name +
                       " has left, and that had not happened";
            else
                text = device.name + " was never plugged: the run ended first";
            if (!text.empty())
                std::fprintf(stderr, "replay: the run ended short of the recording: %s\n",
                             text.c_str());
        }
        std::fflush(stderr);
    }

    // The device has had its last recorded exchange and leaves the bus.
    void left(int index) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            leaving_.push_back(index);
        }
        wake_.notify_all();
    }

private:
    void plug(int index) {
        if (stopped())
            return;
        const ReplayDevice& device = recording_.devices[static_cast<std::size_t>(index)];
        paths_[static_cast<std::size_t>(index)] =
            bus_.plug(device.spec, behaviours_[static_cast<std::size_t>(index)]);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            plugged_[static_cast<std::size_t>(index)] = true;
        }
        if (behaviours_[static_cast<std::size_t>(index)]->leavesUntouched())
            left(index);
    }

    void plugFollowers(int index) {
        for (std::size_t i = 0; i < recording_.devices.size(); ++i) {
            if (recording_.devices[i].follows != index)
                continue;
            if (options_.recordedSpeed)
                sleepMicroseconds(recording_.devices[i].gap);
            plug(static_cast<int>(i));
        }
    }

    void run() {
        paths_.resize(recording_.devices.size());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            plugged_.resize(recording_.devices.size());
        }
        std::this_thread::sleep_for(options_.plugDelay);
        plugFollowers(-1);
        for (;;) {
            int index = -1;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return mismatch_ || !leaving_.empty(); });
                if (mismatch_)
                    return;
                index = leaving_.front();
                leaving_.pop_front();
            }
            // The device asked to leave once the host has read its answers
            // (100 ms at most): wait for it to be gone, a bounded wait.
            const std::string& path = paths_[static_cast<std::size_t>(index)];
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            if (behaviours_[static_cast<std::size_t>(index)]->leavesUntouched())
                bus_.unplug(path);
            for (;;) {
                const auto plugged = bus_.pluggedPaths();
                if (std::find(plugged.begin(), plugged.end(), path) == plugged.end() ||
                    std::chrono::steady_clock::now() > until)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            plugFollowers(index);
        }
    }

    kvtapp::hid::VirtualBus& bus_;
    const ReplayOptions options_;
    const Recording recording_;
    std::vector<std::shared_ptr<ReplayBehaviour>> behaviours_;
    std::vector<std::string> paths_;  // the replay thread's own
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<int> leaving_;
    std::vector<bool> plugged_;
    std::optional<ReplayMismatch> mismatch_;
};

std::mutex g_replayMutex;
Replay* g_replay = nullptr;  // kept for the process's life, like the bus

std::string ReplayBehaviour::where(std::int64_t call) const {
    std::string text = "call " + std::to_string(call) + ", " + device_.name;
    if (device_.chipId) {
        char chip[16];
        std::snprintf(chip, sizeof chip, "%04x", *device_.chipId);
        text += std::string(", chip ") + chip;
    }
    if (blocks_ > 0) {
        char address[16];
        std::snprintf(address, sizeof address, "%08x", blockAddress_);
        text += ", block " + std::to_string(blocks_) + " (address 0x" + address + ")";
    } else {
        text += ", before the first block";
    }
    return text;
}

std::string ReplayBehaviour::unfinished() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t next = next_;
    while (next < device_.steps.size() && isInfoStep(device_.steps[next]))
        ++next;
    if (next >= device_.steps.size())
        return {};
    const ReplayStep& step = device_.steps[next];
    std::string text = where(step.call) + ": the host did not make the recorded " +
                       nameOf(step.kind) + " (call " + std::to_string(step.call) + ")";
    if (lastTaken_ > 0)
        text += "; the last exchange made was call " + std::to_string(lastTaken_);
    else
        text += "; no recorded exchange was made on it";
    if (timedOutAfter_ >= 0 && timedOutAfter_ == lastTaken_)
        text += ", and a read after it ran out of time with no answer";
    return text;
}

void ReplayBehaviour::mismatch(const std::string& text, std::int64_t call, DeviceIo& io) {
    replay_.stop({call, where(call) + ": " + text});
    io.unplugSoon();
}

const ReplayStep* ReplayBehaviour::expect(Kind kind, const std::uint8_t* data, std::size_t length,
                                          DeviceIo& io) {
    if (replay_.stopped())
        return nullptr;
    const bool info = kind == Kind::kWrite && isInfoRequest(data, length);
    if (info && (next_ >= device_.steps.size() || !isInfoStep(device_.steps[next_]))) {
        // Asked once more than recorded: the recorded answer again.
        for (const ReplayStep& step : device_.steps)
            if (isInfoStep(step) && !step.answers.empty())
                return &step;
    }
    if (!info) {
        // Asked fewer times than recorded: the remaining requests are skipped.
        while (next_ < device_.steps.size() && isInfoStep(device_.steps[next_]))
            ++next_;
    }
    if (next_ >= device_.steps.size()) {
        const std::int64_t last = device_.steps.empty() ? 0 : device_.steps.back().call;
        mismatch(std::string(nameOf(kind)) + " after the last recorded exchange (call " +
                     std::to_string(last) + ")",
                 last, io);
        return nullptr;
    }
    const ReplayStep& step = device_.steps[next_];
    if (step.kind != kind) {
        mismatch(std::string("expected ") + nameOf(step.kind) + ", the host made " + nameOf(kind),
                 step.call, io);
        return nullptr;
    }
    if (kind == Kind::kGetInput || kind == Kind::kGetFeature) {
        if (length != step.data.size()) {
            mismatch("expected a " + std::to_string(step.data.size()) + "-byte buffer, got " +
                         std::to_string(length),
                     step.call, io);
            return nullptr;
        }
        return &step;
    }
    const std::size_t common = std::min(length, step.data.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (data[i] != step.data[i]) {
            mismatch(std::string(nameOf(kind)) + " offset " + std::to_string(i) + ": expected " +
                         hexByte(step.data[i]) + ", sent " + hexByte(data[i]),
                     step.call, io);
            return nullptr;
        }
    }
    if (length != step.data.size()) {
        mismatch(std::string(nameOf(kind)) + ": expected " + std::to_string(step.data.size()) +
                     " bytes, sent " + std::to_string(length),
                 step.call, io);
        return nullptr;
    }
    return &step;
}

void ReplayBehaviour::stepDone(DeviceIo& io) {
    lastTaken_ = device_.steps[next_].call;
    ++next_;
    // What is left may be requests for information the host need not make.
    const bool done = std::all_of(device_.steps.begin() + static_cast<std::ptrdiff_t>(next_),
                                  device_.steps.end(), isInfoStep);
    if (done && device_.leaves && !left_) {
        left_ = true;
        io.unplugSoon();
        replay_.left(index_);
    }
}

bool ReplayBehaviour::sent(Kind kind, const std::uint8_t* data, std::size_t length, DeviceIo& io) {
    std::lock_guard<std::mutex> lock(mutex_);
    const ReplayStep* step = expect(kind, data, length, io);
    if (!step)
        return false;
    if (replay_.recordedSpeed()) {
        // The device takes each report no sooner than the recording did,
        // counted from its first one: a host that goes faster is held back.
        // The schedule is absolute, so late wake-ups do not add up.
        const auto now = std::chrono::steady_clock::now();
        if (firstStepAt_ < 0) {
            firstStepAt_ = step->at;
            firstTaken_ = now;
        }
        const auto due = firstTaken_ + std::chrono::microseconds(step->at - firstStepAt_);
        if (due > now)
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(due - now, kLongestRecordedPause));
    }
    if (length > 8 && data[1] == 0xA5 && data[2] == kSetupCommand && data[3] == 0x5A) {
        ++blocks_;
        blockAddress_ = static_cast<std::uint32_t>(data[5] | data[6] << 8 | data[7] << 16 |
                                                   static_cast<std::uint32_t>(data[8]) << 24);
    }
    // A report the host has not read by the time it sends its next command
    // is one the recorded host never saw: the answer to an information
    // request of another of its threads, which Windows hands to that
    // thread's own handle only. Which request went with which answer
    // depends on how the threads' timing fell; left in the queue, the
    // command's own answer would come one report late.
    if (!isInfoRequest(data, length))
        io.flushInput();
    for (const auto& answer : step->answers)
        io.queueInput(answer);
    if (next_ < device_.steps.size() && step == &device_.steps[next_])
        stepDone(io);
    return step->ok;
}

bool ReplayBehaviour::got(Kind kind, std::uint8_t* data, std::size_t length, DeviceIo& io) {
    std::lock_guard<std::mutex> lock(mutex_);
    const ReplayStep* step = expect(kind, data, length, io);
    if (!step)
        return false;
    if (step->ok)
        std::copy(step->data.begin(), step->data.end(), data);
    stepDone(io);
    return step->ok;
}

}  // namespace

std::string startReplay(kvtapp::hid::VirtualBus& bus, const ReplayOptions& options) {
    Recording recording = readRecording(options.file);
    if (!recording.error.empty())
        return recording.error;
    std::lock_guard<std::mutex> lock(g_replayMutex);
    g_replay = new Replay(bus, options, std::move(recording));
    static std::once_flag atExit;
    std::call_once(atExit, [] {
        std::atexit([] {
            std::lock_guard<std::mutex> lock(g_replayMutex);
            if (g_replay)
                g_replay->reportUnfinished();
        });
    });
    return {};
}

std::optional<ReplayMismatch> replayMismatch() {
    std::lock_guard<std::mutex> lock(g_replayMutex);
    return g_replay ? g_replay->mismatch() : std::nullopt;
}

}  // namespace devsim
