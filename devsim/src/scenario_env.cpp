#include "devsim/scenario.h"

namespace devsim {

// Placeholder until the scenario parser lands: plugs nothing.
void startScenarioFromEnvironment() {}

}  // namespace devsim
