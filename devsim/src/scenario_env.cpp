#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "devsim/scenario.h"
#include "devsim/scenario_text.h"
#include "devsim/simulator.h"

namespace devsim {

void startScenarioFromEnvironment() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* text = std::getenv("KVTAPP_SIMULATE");
        if (!text || !*text)
            return;
        const ParsedScenario parsed = parseScenario(text);
        if (!parsed.error.empty()) {
            std::fprintf(stderr, "KVTAPP_SIMULATE: %s; no simulated device is plugged\n",
                         parsed.error.c_str());
            return;
        }
        // Lives as long as the process, like the bus it plugs into: its
        // devices must outlast every handle the host may still hold.
        auto* simulator = new Simulator(kvtapp::hid::virtualBus());
        simulator->start(parsed.scenario);
    });
}

}  // namespace devsim
