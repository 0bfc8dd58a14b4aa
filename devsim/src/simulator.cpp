/*
 * Plays a device made of several chips, and a controller interface that may follow them, on a
 * virtual bus. The shared state sits in Core under one mutex, which is released before any call to
 * the bus. A chip reports a reboot or a fault through its handler; Core then posts short polling
 * tasks until the chip has left the bus, and goes on to plug the next device or cycle the power.
 * Simulator is the front: it sets the options, adds chips and, when destroyed, stops the tasks
 * before it unplugs anything.
 */
#include "devsim/simulator.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "tervane/timed_tasks.h"

namespace devsim {
namespace {

// How often, and how long at most, the simulator looks for a rebooting chip
// to have left the bus (the bus lets the host read the answer first).
constexpr auto kRebootPoll = std::chrono::milliseconds(2);
constexpr auto kRebootLimit = std::chrono::seconds(5);

// The name is the chip id in four hex digits, so chip 0x3b0 gives 03b0.bin, and a later dump for
// the same id overwrites the file.
void writeDump(const std::string& dir, const Chip& chip) {
    namespace fs = std::filesystem;
    char name[16];
    std::snprintf(name, sizeof name, "%04x.bin", unsigned{chip.chipId()});
    const auto bytes = chip.dumpImage();
    std::error_code ec;
    fs::create_directories(fs::path(dir), ec);
    std::ofstream out(fs::path(dir) / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Closed before the test, so that an error in writing out the last buffered bytes counts too.
    out.close();
    if (!out)
        std::fprintf(stderr, "devsim: cannot write the flash dump %s/%s\n", dir.c_str(), name);
}

}  // namespace

// Tasks hold a bare pointer to this object and references to its chips. That works because
// ~Simulator joins the scheduler's thread before it lets go of the Core, and nothing here takes a
// chip out of the list.
struct Simulator::Core {
    explicit Core(kvtapp::hid::VirtualBus& b)
        : bus(b), scheduler(std::make_unique<tervane::TimedTasks>()) {}

    // The mutex is held across the call so that ~Simulator cannot take the scheduler away between
    // the test and the use. Once it is gone, tasks are dropped silently.
    void post(tervane::TimedTasks::Clock::duration delay, std::function<void()> task) {
        std::lock_guard lock(mutex);
        if (scheduler)
            scheduler->post(delay, std::move(task));
    }

    std::string plugDevice(kvtapp::hid::VirtualDeviceSpec spec,
                           const std::shared_ptr<kvtapp::hid::DeviceBehaviour>& device) {
        // A device plugged again keeps its path, as in the same port: chips
        // with equal ids would otherwise swap paths when one stays away.
        if (spec.path.empty())
            spec.path = pathOf(*device);
        const std::string path = bus.plug(std::move(spec), device);
        std::lock_guard lock(mutex);
        if (!path.empty())
            paths[device.get()] = path;
        return path;
    }

    std::string pathOf(const kvtapp::hid::DeviceBehaviour& device) const {
        std::lock_guard lock(mutex);
        const auto it = paths.find(&device);
        return it == paths.end() ? std::string() : it->second;
    }

    // A recorded path does not mean the device is there, since unplugging leaves the record alone;
    // so the bus is asked for its current paths.
    bool isPlugged(const kvtapp::hid::DeviceBehaviour& device) const {
        const std::string path = pathOf(device);
        if (path.empty())
            return false;
        const auto plugged = bus.pluggedPaths();
        return std::find(plugged.begin(), plugged.end(), path) != plugged.end();
    }

    // On the host's thread, from inside the chip's FINISH.
    void onReboot(Chip& chip) {
        std::string dir;
        std::uint64_t power = 0;
        {
            std::lock_guard lock(mutex);
            dir = dumpDir;
            // Compared again in bootAfterReboot: if this is 4 now and the power goes off and on
            // meanwhile, the count is 6 by then and the boot is dropped.
            power = generation;
        }
        if (!dir.empty())
            writeDump(dir, chip);
        const auto deadline = tervane::TimedTasks::Clock::now() + kRebootLimit;
        post(kRebootPoll, [this, &chip, deadline, power] { afterReboot(chip, deadline, power); });
    }

    // Posts itself again instead of sleeping, so other tasks can run between two looks. With steps
    // of 2 ms and a limit of 5 s that makes at most about 2,500 rounds.
    void afterReboot(Chip& chip, tervane::TimedTasks::Clock::time_point deadline,
                     std::uint64_t power) {
        if (isPlugged(chip) && tervane::TimedTasks::Clock::now() < deadline) {
            post(kRebootPoll,
                 [this, &chip, deadline, power] { afterReboot(chip, deadline, power); });
            return;
        }
        std::chrono::milliseconds pause{};
        {
            std::lock_guard lock(mutex);
            pause = rebootTime;
        }
        if (pause.count() > 0)
            post(pause, [this, &chip, power] { bootAfterReboot(chip, power); });
        else
            bootAfterReboot(chip, power);
    }

    // Once the chip has rebooted: what follows it appears.
    void bootAfterReboot(Chip& chip, std::uint64_t power) {
        // What to plug is chosen under the mutex and plugged after its release, because plugDevice
        // locks the same non-recursive mutex.
        std::shared_ptr<Chip> self;
        std::shared_ptr<Chip> next;
        bool plugCtrl = false;
        {
            std::lock_guard lock(mutex);
            // A power cycle since the reboot decides what comes back.
            if (generation != power || poweredOff)
                return;
            const auto it = std::find_if(chips.begin(), chips.end(),
                                         [&](const auto& c) { return c.get() == &chip; });
            if (it == chips.end())
                return;
            if (!chip.imageComplete()) {
                self = *it;  // nothing to boot: back in update mode
            } else {
                // With chips A, B and C and sequential set, a reboot of A plugs B, one of B plugs
                // C, and one of C plugs the controller if there is one to show. Without
                // sequential, start has plugged all the chips and just the controller step is
                // left.
                if (sequential && it + 1 != chips.end())
                    next = *(it + 1);
                plugCtrl = it + 1 == chips.end() && controllerAfterLastChip && controller;
            }
        }
        if (self)
            plugChip(self);
        if (next)
            plugChip(next);
        if (plugCtrl)
            plugController();
    }

    // On the host's thread, once a chip's fault has fired and the failing
    // exchange is over. True: the chip leaves the bus (after its answer),
    // and the whole device follows once it has gone.
    bool onFault(Chip& chip) {
        std::chrono::milliseconds offTime{};
        {
            std::lock_guard lock(mutex);
            if (!replugAfterFault)
                return false;
            // A second fault before the power comes back joins the cycle under way: its chip
            // leaves too, but no second cycle is posted. powerOn clears the flag.
            if (cyclePending)
                return true;
            cyclePending = true;
            offTime = *replugAfterFault;
        }
        const auto deadline = tervane::TimedTasks::Clock::now() + kRebootLimit;
        post(kRebootPoll,
             [this, &chip, deadline, offTime] { afterFaultExchange(chip, deadline, offTime); });
        return true;
    }

    void afterFaultExchange(Chip& chip, tervane::TimedTasks::Clock::time_point deadline,
                            std::chrono::milliseconds offTime) {
        if (isPlugged(chip) && tervane::TimedTasks::Clock::now() < deadline) {
            post(kRebootPoll,
                 [this, &chip, deadline, offTime] { afterFaultExchange(chip, deadline, offTime); });
            return;
        }
        powerCycle(offTime);
    }

    void powerCycle(std::chrono::milliseconds offTime) {
        powerOff();
        post(offTime, [this] { powerOn(); });
    }

    void powerOff() {
        std::map<const kvtapp::hid::DeviceBehaviour*, std::string> plugged;
        {
            std::lock_guard lock(mutex);
            // Catches what the generation alone would miss: a reboot noted while the power is
            // already off carries the current count, yet must not plug anything.
            poweredOff = true;
            ++generation;
            // A copy, so that the bus is called without the mutex. The records stay, and the
            // devices ask for the same paths when they return.
            plugged = paths;
        }
        for (const auto& [device, path] : plugged)
            bus.unplug(path);
    }

    // What a controller shows when it is powered up: the chips with a whole
    // image boot their firmware; any other chip stays in update mode (only
    // the first with `sequential`); with every chip booted, the controller
    // interface that follows the last chip.
    void powerOn() {
        std::vector<std::shared_ptr<Chip>> all;
        bool oneByOne = false;
        bool ctrl = false;
        {
            std::lock_guard lock(mutex);
            poweredOff = false;
            cyclePending = false;
            ++generation;
            all = chips;
            oneByOne = sequential;
            ctrl = controllerAfterLastChip && controller;
        }
        bool allBooted = true;
        for (const auto& chip : all) {
            chip->beginSession();
            if (chip->imageComplete())
                continue;
            // If A is whole and B and C are not, B is plugged in either mode, but C only without
            // sequential, as allBooted is false by then.
            if (allBooted || !oneByOne)
                plugChip(chip);
            allBooted = false;
        }
        if (allBooted && ctrl)
            plugController();
        // Counted last, so that whoever sees the number rise knows the plugs of this power-on have
        // been done.
        std::lock_guard lock(mutex);
        ++powerOns;
    }

    // Start, plug, reboot and power-on all put chips on the bus through here, so that each plug
    // begins a fresh session before the spec is read.
    std::string plugChip(const std::shared_ptr<Chip>& chip) {
        chip->beginSession();
        return plugDevice(chip->deviceSpec(), chip);
    }

    std::string plugController() {
        std::shared_ptr<Controller> c;
        {
            std::lock_guard lock(mutex);
            c = controller;
        }
        return c ? plugDevice(c->deviceSpec(), c) : std::string();
    }

    kvtapp::hid::VirtualBus& bus;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Chip>> chips;
    std::shared_ptr<Controller> controller;
    std::map<const kvtapp::hid::DeviceBehaviour*, std::string> paths;
    bool sequential = false;
    bool controllerAfterLastChip = false;
    // Empty: a fault does not cycle the power.
    std::optional<std::chrono::milliseconds> replugAfterFault;
    std::chrono::milliseconds rebootTime{0};
    bool cyclePending = false;  // a fault's power cycle is on its way
    bool poweredOff = false;
    std::uint64_t generation = 0;  // counts power offs and ons
    std::uint64_t powerOns = 0;
    std::string dumpDir;
    std::unique_ptr<tervane::TimedTasks> scheduler;
};

ChipConfig chipConfigFor(const Scenario& scenario, const ChipSpec& spec) {
    ChipConfig config =
        chipConfigFor(spec.vendorId, spec.productId, spec.chipId, spec.protocolWord);
    config.allOk = scenario.allOk;
    config.reportLatency = scenario.latency;
    for (const auto& f : scenario.faults) {
        if (f.chipId == spec.chipId)
            config.faults.push_back(f.fault);
    }
    return config;
}

Simulator::Simulator(kvtapp::hid::VirtualBus& bus) : core_(std::make_shared<Core>(bus)) {}

Simulator::~Simulator() {
    std::unique_ptr<tervane::TimedTasks> scheduler;
    {
        std::lock_guard lock(core_->mutex);
        // Moved out under the mutex but joined without it: a task still running may need the mutex
        // to finish, and joining while holding it would deadlock.
        scheduler = std::move(core_->scheduler);
    }
    scheduler.reset();  // joins: no task runs from here on
    for (const auto& chip : chips()) {
        chip->setRebootHandler(nullptr);
        chip->setFaultHandler(nullptr);
    }
    std::map<const kvtapp::hid::DeviceBehaviour*, std::string> paths;
    {
        std::lock_guard lock(core_->mutex);
        paths.swap(core_->paths);
    }
    for (const auto& [device, path] : paths)
        core_->bus.unplug(path);
}

// Returns without waiting for the plug: the options are set first, then the scheduler's thread
// plugs the chips after plugDelay.
void Simulator::start(const Scenario& scenario) {
    std::vector<std::shared_ptr<Chip>> added;
    for (const auto& spec : scenario.chips)
        added.push_back(addChip(chipConfigFor(scenario, spec)));
    if (scenario.controller)
        setController(*scenario.controller);
    setSequential(scenario.sequential);
    setDumpDir(scenario.dumpDir);
    setControllerAfterLastChip(scenario.controller.has_value());
    setReplugAfterFault(scenario.replug);
    setRebootTime(scenario.rebootTime);

    const bool sequential = scenario.sequential;
    Core* core = core_.get();
    core_->post(scenario.plugDelay, [core, added, sequential] {
        for (const auto& chip : added) {
            core->plugChip(chip);
            // The others follow one by one from bootAfterReboot, as each chip reboots with a whole
            // image.
            if (sequential)
                break;
        }
    });
}

// The Core owns the chip and the chip holds its handlers, so the handlers refer to the Core
// weakly; a strong pointer would make a cycle that keeps both alive. With the Core gone, a fault
// is answered with false.
std::shared_ptr<Chip> Simulator::addChip(ChipConfig config) {
    auto chip = std::make_shared<Chip>(std::move(config));
    std::weak_ptr<Core> weak = core_;
    chip->setRebootHandler([weak](Chip& c) {
        if (auto core = weak.lock())
            core->onReboot(c);
    });
    chip->setFaultHandler([weak](Chip& c) {
        auto core = weak.lock();
        return core && core->onFault(c);
    });
    std::lock_guard lock(core_->mutex);
    core_->chips.push_back(chip);
    return chip;
}

std::shared_ptr<Controller> Simulator::setController(ControllerConfig config) {
    auto controller = std::make_shared<Controller>(std::move(config));
    std::lock_guard lock(core_->mutex);
    core_->controller = controller;
    return controller;
}

std::string Simulator::plug(const std::shared_ptr<Chip>& chip) {
    return core_->plugChip(chip);
}

std::string Simulator::plugController() {
    return core_->plugController();
}

bool Simulator::unplug(const kvtapp::hid::DeviceBehaviour& device) {
    const std::string path = core_->pathOf(device);
    return !path.empty() && core_->bus.unplug(path);
}

bool Simulator::isPlugged(const kvtapp::hid::DeviceBehaviour& device) const {
    return core_->isPlugged(device);
}

std::string Simulator::pathOf(const kvtapp::hid::DeviceBehaviour& device) const {
    return core_->pathOf(device);
}

void Simulator::powerCycle(std::chrono::milliseconds offTime) {
    core_->powerCycle(offTime);
}

void Simulator::powerOff() {
    core_->powerOff();
}

void Simulator::powerOn() {
    core_->powerOn();
}

std::uint64_t Simulator::powerOns() const {
    std::lock_guard lock(core_->mutex);
    return core_->powerOns;
}

// A cycle already pending keeps the off time it read when the fault fired.
void Simulator::setReplugAfterFault(std::optional<std::chrono::milliseconds> offTime) {
    std::lock_guard lock(core_->mutex);
    core_->replugAfterFault = offTime;
}

// Read once the rebooting chip has left the bus, so a change made before that still counts.
void Simulator::setRebootTime(std::chrono::milliseconds time) {
    std::lock_guard lock(core_->mutex);
    core_->rebootTime = time;
}

void Simulator::setSequential(bool sequential) {
    std::lock_guard lock(core_->mutex);
    core_->sequential = sequential;
}

void Simulator::setDumpDir(std::string dir) {
    std::lock_guard lock(core_->mutex);
    core_->dumpDir = std::move(dir);
}

void Simulator::setControllerAfterLastChip(bool appear) {
    std::lock_guard lock(core_->mutex);
    core_->controllerAfterLastChip = appear;
}

// With equal ids the chip added first is returned; null if none matches.
std::shared_ptr<Chip> Simulator::chip(std::uint16_t chipId) const {
    std::lock_guard lock(core_->mutex);
    for (const auto& c : core_->chips) {
        if (c->chipId() == chipId)
            return c;
    }
    return nullptr;
}

// A copy, so the caller can walk it without the mutex while chips are added.
std::vector<std::shared_ptr<Chip>> Simulator::chips() const {
    std::lock_guard lock(core_->mutex);
    return core_->chips;
}

std::shared_ptr<Controller> Simulator::controller() const {
    std::lock_guard lock(core_->mutex);
    return core_->controller;
}

}  // namespace devsim
