// Scenario text from the environment: KVTAPP_SIMULATE as the simulator reads
// it (parsed, then started: chips and controller built, plugged after the
// plug delay), and TERVANE_SIMULATE as the updater turns it into
// KVTAPP_SIMULATE through the catalog. The devices go onto a bus of this
// target's own, which only counts them.
//
// Input: the text (up to its first NUL, as an environment value ends there).
#include <atomic>
#include <string>
#include <string_view>

#include "devsim/scenario_text.h"
#include "devsim/simulator.h"
#include "hid/virtual_bus.h"
#include "input.h"
#include "library.h"
#include "simulation.h"

namespace {

using namespace tervane::fuzz;

class CountingBus : public kvtapp::hid::VirtualBus {
public:
    std::string plug(kvtapp::hid::VirtualDeviceSpec,
                     std::shared_ptr<kvtapp::hid::DeviceBehaviour>) override {
        return "fuzz#" + std::to_string(++plugged_);
    }
    bool unplug(const std::string&) override { return true; }
    void unplugAll() override {}
    std::vector<std::string> pluggedPaths() const override { return {}; }
    void setHotplugListener(kvtapp::hid::HotplugListener) override {}

private:
    std::atomic<int> plugged_{0};
};

CountingBus& bus() {
    static CountingBus* const b = new CountingBus;
    return *b;
}

// What startScenarioFromEnvironment does with the text, on this target's bus.
void simulate(std::string_view text) {
    const devsim::ParsedScenario parsed = devsim::parseScenario(text);
    if (!parsed.error.empty()) {
        if (!parsed.scenario.chips.empty())
            fail("a refused scenario kept its chips");
        return;
    }
    if (parsed.scenario.chips.empty())
        fail("an accepted scenario has no chip");
    devsim::Simulator simulator(bus());
    simulator.start(parsed.scenario);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = asText(data, size);
    text = text.substr(0, text.find('\0'));
    simulate(text);
    if (const auto scenario = tervane::firmware::scenarioFor(text)) {
        // Every variant's chips make a scenario of their own.
        if (text.find(';') == std::string_view::npos &&
            !devsim::parseScenario(*scenario).error.empty())
            fail("a variant's own scenario was refused");
        simulate(*scenario);
    }
    return 0;
}
