/*
 * Builds the one-line failure text from the last chip begun and the optional result code.
 */
#include "run_outcome.h"

namespace tervane::flash {

std::string failureSummary(std::string_view variant, int chips, const ChipTrace& trace,
                           std::optional<int> code) {
    constexpr int kNoDevice = 1;  // UPDATE_RESULT_NO_DEVICE
    std::string text = "FAILED: " + std::string(variant) + ": ";
    if (trace.last < 0 && code == kNoDevice) {
        text += "no chip of it was found in update mode when the update started";
    } else {
        // trace.last is 0-based, so it equals the number of chips before it: last 1 gives 1, or 2
        // with code 1. An empty code never equals kNoDevice and adds nothing.
        const int done = trace.last < 0 ? 0 : trace.last + (code == kNoDevice ? 1 : 0);
        text += std::to_string(done) + " of " + std::to_string(chips) + " chips updated";
    }
    if (code)
        text += ", result code " + std::to_string(*code) + " (" + updateResultName(*code) + ")";
    return text;
}

}  // namespace tervane::flash
