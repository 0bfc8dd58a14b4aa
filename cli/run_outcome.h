// What tervane-flash says when an update run fails: how far it got and what
// the user does next.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "history.h"
#include "library_log.h"

namespace tervane::flash {

// "FAILED: xbox_black: 1 of 3 chips updated, result code 1
// (UPDATE_RESULT_NO_DEVICE)". chips: the variant's chip count; trace: the
// chips the run began; code: the run's result code, when known. A chip is
// updated when the run went past it: chips before the last one begun, and
// that one too when the run then found no next chip.
std::string failureSummary(std::string_view variant, int chips, const ChipTrace& trace,
                           std::optional<int> code);

using firmware::updateResultName;

// The next step after a failed run, one line.
inline constexpr const char* kAfterFailure =
    "The controller stays in update mode: unplug it, plug it in again in update mode, then run "
    "tervane-flash flash again.";

}  // namespace tervane::flash
