// The simulator's in-process interface: simulated chips and a controller
// interface on a virtual bus, built from a scenario or by hand, plugged and
// unplugged at will, with their flash and received commands open to tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devsim/chip.h"
#include "devsim/controller.h"
#include "devsim/scenario_text.h"
#include "hid/virtual_bus.h"

namespace devsim {

class Simulator {
public:
    explicit Simulator(kvtapp::hid::VirtualBus& bus);
    // Stops the simulator's thread and unplugs every device it plugged.
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Builds the scenario's chips (faults, latency, allok) and controller,
    // takes its options, and plugs the chips after its plug delay (only the
    // first with `sequential`) from the simulator's own thread. Returns at once.
    void start(const Scenario& scenario);

    // By hand. Chips are kept in the order added: the programming order for
    // `sequential` and for the controller that follows the last chip.
    std::shared_ptr<Chip> addChip(ChipConfig config);
    std::shared_ptr<Controller> setController(ControllerConfig config);

    // Plugging a chip starts a new update-mode session on it. Both return
    // the device path, or an empty string when the bus refused.
    std::string plug(const std::shared_ptr<Chip>& chip);
    std::string plugController();
    bool unplug(const kvtapp::hid::DeviceBehaviour& device);
    bool isPlugged(const kvtapp::hid::DeviceBehaviour& device) const;
    std::string pathOf(const kvtapp::hid::DeviceBehaviour& device) const;

    // A power cycle of the whole device, as when the user unplugs and
    // replugs the controller: every device of this simulator leaves the bus
    // now and comes back `offTime` later (from the simulator's thread).
    // Chips whose whole image went in (Chip::imageComplete) come back in
    // normal mode, so not as update-mode devices; every other chip comes
    // back in update mode (only the first of them with `sequential`) with
    // its flash as it was, a fresh session and its fired faults cleared.
    // With every chip in normal mode, the controller interface that follows
    // the last chip appears.
    void powerCycle(std::chrono::milliseconds offTime);
    // The two halves, for a test that unplugs and replugs the device itself.
    void powerOff();
    void powerOn();
    // Power-ons so far (powerCycle, powerOn, and replugs after faults).
    std::uint64_t powerOns() const;
    // `replug=`: after a fault fires, power-cycle once the host's failing
    // exchange is over (std::nullopt: the fault alone, as without replug).
    void setReplugAfterFault(std::optional<std::chrono::milliseconds> offTime);

    // What follows a chip's reboot (set by start() from the scenario). A chip
    // that reboots without a whole image comes back in update mode.
    // `reboot=`: what follows appears this long after the chip has left the
    // bus (0: at once). A power cycle meanwhile cancels it.
    void setRebootTime(std::chrono::milliseconds time);
    void setSequential(bool sequential);
    void setDumpDir(std::string dir);  // empty: no dumps
    void setControllerAfterLastChip(bool appear);

    std::shared_ptr<Chip> chip(std::uint16_t chipId) const;  // null when unknown
    std::vector<std::shared_ptr<Chip>> chips() const;
    std::shared_ptr<Controller> controller() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

// The scenario's chip configuration for one chip of the scenario.
ChipConfig chipConfigFor(const Scenario& scenario, const ChipSpec& chip);

}  // namespace devsim
