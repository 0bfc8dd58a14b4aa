// TERVANE_SIMULATE=<variant>[;options] lets the whole updater run against
// simulated devices: it becomes the library's KVTAPP_SIMULATE scenario, the
// variant's chips from the catalog, shown one after another ("sequential",
// as a real controller brings them up), followed by the options as given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tervane::firmware {

// The scenario for a TERVANE_SIMULATE value ("xbox_black;plug=200" ->
// "2f24:0001:03b0 0351:0001:0377 0351:0001:0064;sequential;plug=200"), or nothing when
// the variant is unknown. "replay:FILE[;options]" (a device recording played
// back, docs/recording.md) is the scenario as it is.
std::optional<std::string> scenarioFor(std::string_view simulate);

// Once per process, before the library is first loaded: turns TERVANE_SIMULATE
// (when set) into KVTAPP_SIMULATE, and notes whether the library will use
// simulated devices. An unknown variant is logged and sets nothing.
void applySimulationFromEnvironment();

// Sets a variable of the process's environment (the library reads its own
// there).
void setEnvironment(const char* name, const std::string& value);

// Whether the library drives simulated devices rather than real ones, as
// decided by applySimulationFromEnvironment().
bool simulatedDevices();

}  // namespace tervane::firmware
