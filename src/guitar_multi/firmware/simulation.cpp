#include "simulation.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "catalog.h"
#include "logger.h"

namespace tervane::firmware {
namespace {

std::atomic<bool> g_simulated{false};

}  // namespace

void setEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

std::optional<std::string> scenarioFor(std::string_view simulate) {
    // A recording played back brings its own devices.
    if (simulate.rfind("replay:", 0) == 0)
        return std::string(simulate);
    const size_t semicolon = simulate.find(';');
    const Variant* v = findVariant(simulate.substr(0, semicolon));
    if (v == nullptr)
        return std::nullopt;
    std::string scenario;
    for (const IcEntry& chip : v->chips) {
        char token[16];
        std::snprintf(token, sizeof token, "%04x:%04x:%04x", chip.vendorId, chip.productId,
                      chip.chipId);
        if (!scenario.empty())
            scenario += ' ';
        scenario += token;
    }
    // A controller in update mode shows its chips one after another: the next
    // comes up once the one before it has been flashed and rebooted. Several
    // variants share chips (0351:0001:0377 is in five of them), so with all
    // chips up at once other variants' managers would claim the device too
    // and the updater could take it for the wrong variant.
    const std::string_view options =
        semicolon == std::string_view::npos ? std::string_view{} : simulate.substr(semicolon);
    if (options.find(";sequential") == std::string_view::npos)
        scenario += ";sequential";
    scenario += options;
    return scenario;
}

void applySimulationFromEnvironment() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (const char* simulate = std::getenv("TERVANE_SIMULATE")) {
            if (const auto scenario = scenarioFor(simulate)) {
                setEnvironment("KVTAPP_SIMULATE", *scenario);
            } else {
                logging::Logger("ui::guitar_multi::firmware")
                    .error("Unknown variant in TERVANE_SIMULATE", {{"value", simulate}});
            }
        }
        // The library chooses its backend the same way when it starts.
        g_simulated.store(std::getenv("KVTAPP_SIMULATE") != nullptr);
    });
}

bool simulatedDevices() {
    return g_simulated.load();
}

}  // namespace tervane::firmware
