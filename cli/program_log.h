// The program's log (the firmware service logs its failures there, the
// upgrade's result code among them) as tervane-flash writes it: on standard
// error, so standard output carries only the command's own lines; coloured
// only on a terminal; kept in the --log-file; and read for the result code.
#pragma once

#include <optional>
#include <string_view>

namespace tervane::flash {

void installProgramLog();

// The code in a "Update failed with result code: N" line, or nothing.
std::optional<int> parseUpdateResult(std::string_view line);

// The code of the last such line since clearUpdateResult().
std::optional<int> lastUpdateResult();
void clearUpdateResult();

// "UPDATE_RESULT_FAILED" ... for the five codes the library returns.
const char* updateResultName(int code);

}  // namespace tervane::flash
