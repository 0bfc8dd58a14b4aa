/*
 * Translates fault points to and from their text names by searching one shared table, so both
 * directions agree.
 */
#include "devsim/faults.h"

#include <array>
#include <utility>

namespace devsim {
namespace {

// The row count is written out, so a new row needs a larger count as well.
constexpr std::array<std::pair<FaultPoint, std::string_view>, 10> kNames{{
    {FaultPoint::kNoInfo, "no-info"},
    {FaultPoint::kBegin, "begin"},
    {FaultPoint::kChunk, "chunk"},
    {FaultPoint::kSetup, "setup"},
    {FaultPoint::kProgram, "program"},
    {FaultPoint::kVerifyWrite, "verify-write"},
    {FaultPoint::kChecksum, "checksum"},
    {FaultPoint::kUnplug, "unplug"},
    {FaultPoint::kHang, "hang"},
    {FaultPoint::kFinish, "finish"},
}};

}  // namespace

std::string_view faultPointName(FaultPoint point) {
    for (const auto& [p, name] : kNames) {
        if (p == point)
            return name;
    }
    return "?";
}

// Matches exactly, including case; the "?" fallback is no table entry and gives nullopt.
std::optional<FaultPoint> faultPointFromName(std::string_view name) {
    for (const auto& [p, n] : kNames) {
        if (n == name)
            return p;
    }
    return std::nullopt;
}

}  // namespace devsim
