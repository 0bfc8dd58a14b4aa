// Faults a simulated device can be told to show, at a chosen step.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace devsim {

enum class FaultPoint {
    kNoInfo,       // device-information requests fail (the write is refused)
    kBegin,        // the write of BLOCK BEGIN fails
    kChunk,        // the write of the block's first data chunk fails
    kSetup,        // the write of BLOCK SETUP fails
    kProgram,      // the write of BLOCK PROGRAM fails
    kVerifyWrite,  // the write of BLOCK VERIFY fails
    kChecksum,     // VERIFY answers a wrong checksum
    kUnplug,       // the chip disappears when the block starts
    kHang,         // the chip stops answering when the block starts
    kFinish,       // FINISH gets no answer (the chip still reboots)
};

// `block` counts blocks in the order the chip receives them: block k is the
// one that starts after the chip has answered k VERIFY commands (so it
// matches the host's progress count). Without a block the fault fires at the
// first chance. Write faults, checksum and unplug fire once; hang stays; no-info
// fails every request (with a block: every request from block k on, e.g. the
// one after the last block); finish applies to every FINISH.
struct Fault {
    FaultPoint point = FaultPoint::kNoInfo;
    std::optional<std::uint32_t> block;
};

// The scenario names ("no-info", "verify-write", ...).
std::string_view faultPointName(FaultPoint point);
std::optional<FaultPoint> faultPointFromName(std::string_view name);

}  // namespace devsim
