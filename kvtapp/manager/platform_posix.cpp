#include "manager/platform.h"

namespace kvtapp::manager {

// nanosleep already wakes within tens of microseconds of the deadline.
PreciseTimerScope::PreciseTimerScope() = default;
PreciseTimerScope::~PreciseTimerScope() = default;

}  // namespace kvtapp::manager
