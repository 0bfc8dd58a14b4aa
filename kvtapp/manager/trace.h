// The protocol trace: every download-channel frame, the protocol names, error
// positions and checksum mismatches. Routed to the host log callback at
// kTraceLevel, a debug level above the host's information (1) and error (2)
// levels, and only while tracing is on (KVTAPP_TRACE=1, see log/log.h).
#pragma once

#include <cstddef>
#include <string>

#include "log/log.h"

namespace kvtapp::manager {

constexpr int kTraceLevel = log::kTrace;

void trace(const std::string& line);
// line + the hex dump of the bytes.
void traceBytes(const char* prefix, const void* bytes, std::size_t count);

}  // namespace kvtapp::manager
