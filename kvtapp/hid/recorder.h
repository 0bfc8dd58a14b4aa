// Recording of a process's device traffic (TERVANE_RECORD=FILE): a Backend
// that passes every call on and writes it to FILE (docs/recording.md).
#pragma once

#include <string>

#include "hid/backend.h"

namespace kvtapp::hid {

// A recorder over `inner` writing to `file` (created or emptied), or null
// when the file cannot be written (said on standard error). `madeBy` and
// `backendName` go into the header line. Lives as long as the process.
Backend* recordingBackend(Backend& inner, const std::string& file, const std::string& madeBy,
                          const char* backendName);

}  // namespace kvtapp::hid
