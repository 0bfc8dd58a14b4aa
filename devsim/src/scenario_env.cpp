#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "devsim/replay.h"
#include "devsim/scenario.h"
#include "devsim/scenario_text.h"
#include "devsim/simulator.h"

namespace devsim {

// The scenario's simulator lives as long as the process, like the bus it
// plugs into: its devices must outlast every handle the host may still hold.
// External linkage keeps the pointer a visible root for leak checkers.
Simulator* g_environmentSimulator = nullptr;

void startScenarioFromEnvironment() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* text = std::getenv("KVTAPP_SIMULATE");
        if (!text || !*text)
            return;
        const std::string_view replay(text);
        if (replay.rfind("replay:", 0) == 0) {
            const ParsedReplay options = parseReplayOptions(replay.substr(7));
            std::string error = options.error;
            if (error.empty())
                error = startReplay(kvtapp::hid::virtualBus(), options.options);
            if (!error.empty())
                std::fprintf(stderr, "KVTAPP_SIMULATE: %s; no simulated device is plugged\n",
                             error.c_str());
            return;
        }
        const ParsedScenario parsed = parseScenario(text);
        if (!parsed.error.empty()) {
            std::fprintf(stderr, "KVTAPP_SIMULATE: %s; no simulated device is plugged\n",
                         parsed.error.c_str());
            return;
        }
        g_environmentSimulator = new Simulator(kvtapp::hid::virtualBus());
        g_environmentSimulator->start(parsed.scenario);
    });
}

}  // namespace devsim
