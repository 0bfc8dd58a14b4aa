// The protocol trace: every download-channel frame, the protocol names, error
// positions and checksum mismatches. Routed to the host log callback at
// kTraceLevel, a debug level above the host's information (1) and error (2)
// levels, so a host that keeps only those two can drop it by level.
#pragma once

#include <cstddef>
#include <string>

namespace kvtapp::manager {

constexpr int kTraceLevel = 4;

void trace(const std::string& line);
// line + the hex dump of the bytes.
void traceBytes(const char* prefix, const void* bytes, std::size_t count);

}  // namespace kvtapp::manager
