/*
 * Turns protocol text and raw bytes into single log lines, all sent through trace at kTraceLevel.
 */
#include "manager/trace.h"

#include "log/log.h"
#include "tervane/hexdump.h"

namespace kvtapp::manager {

void trace(const std::string& line) {
    log::forward(kTraceLevel, line, true);
}

void traceBytes(const char* prefix, const void* bytes, std::size_t count) {
    trace(prefix + tervane::formatHexDump(bytes, count));
}

}  // namespace kvtapp::manager
