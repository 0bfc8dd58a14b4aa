// Simulated devices for the virtual bus: update-mode chips, the controller's
// normal-mode interface, scenarios and faults.
#pragma once

#include <string>

namespace devsim {

// Reads the scenario text from the environment variable KVTAPP_SIMULATE and
// plugs its devices into the virtual bus (after the scenario's plug delay).
// A malformed scenario plugs nothing and writes an error naming the bad token
// to standard error. Called once, when the virtual bus starts.
void startScenarioFromEnvironment();

}  // namespace devsim
