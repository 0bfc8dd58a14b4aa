// The program's log (the firmware service logs its failures there) as
// tervane-flash writes it: on standard error, so standard output carries only
// the command's own lines; coloured only on a terminal; each line on a line
// of its own beside a progress bar; and kept in the --log-file.
#pragma once

namespace tervane::flash {

void installProgramLog();

}  // namespace tervane::flash
