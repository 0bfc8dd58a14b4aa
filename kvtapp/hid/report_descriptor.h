// What Windows reads from a device's preparsed data (HidP_GetCaps and the
// first output value capability), worked out from its raw HID report
// descriptor, for backends that get only the descriptor (Linux hidraw).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "hid/backend.h"

namespace kvtapp::hid {

struct ReportLayout {
    // Usage of the first top-level collection, and the report byte lengths
    // as Windows counts them: the longest report of each kind plus one byte
    // for the report id (present even when the device numbers no reports);
    // 0 when the device has no report of a kind.
    Caps caps;
    // True when the descriptor declares report ids: the reports then carry
    // their id in their first byte on the wire.
    bool numberedReports = false;
    // Report id of the first output value (a variable field wider than one
    // bit that is not constant), in descriptor order.
    std::optional<std::uint8_t> firstOutputValueReportId;
};

// Parses a report descriptor; nothing when it is malformed (an item runs
// past the end, an end of collection without its collection, a pop without
// a push, a report wider than 64 KiB).
std::optional<ReportLayout> parseReportDescriptor(const std::uint8_t* data, std::size_t size);

}  // namespace kvtapp::hid
