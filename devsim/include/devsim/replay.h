// Replay of a device recording (docs/recording.md) as simulated devices on
// the virtual bus: KVTAPP_SIMULATE="replay:FILE[;speed=recorded][;plug=MS]".
//
// Every device of the recording is plugged with the ids, capabilities and
// strings recorded for it, when it appeared in the recording (at the start,
// or once the device it followed has left the bus). Each report the host
// sends (write, output report, feature report) must equal the recorded one,
// in the recorded order on that device; the device then answers with the
// input reports the host read after it in the recording. At the first
// difference the replay stops: the device leaves the bus (as an unplug would)
// and a line on standard error says where ("call N, devK, chip C, block B,
// offset O: expected XX, sent YY").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hid/virtual_bus.h"

namespace devsim {

struct ReplayStep {
    enum class Kind { kWrite, kSetOutput, kSetFeature, kGetInput, kGetFeature };
    Kind kind = Kind::kWrite;
    std::int64_t call = 0;           // the recording's call number
    std::vector<std::uint8_t> data;  // sent (compared) or answered (get)
    bool ok = true;                  // the call's recorded result
    // Input reports read after a sent report, before the next exchange.
    std::vector<std::vector<std::uint8_t>> answers;
    std::int64_t at = 0;  // microseconds since the recording began
};

struct ReplayDevice {
    std::string name;  // devN
    kvtapp::hid::VirtualDeviceSpec spec;
    std::vector<ReplayStep> steps;
    bool leaves = false;   // the recording saw it go
    int follows = -1;      // index of the device whose leaving brings it; -1: at the start
    std::int64_t gap = 0;  // microseconds from that leaving to its first listing
    std::optional<std::uint16_t> chipId;  // from its answer to the information request
};

struct Recording {
    std::string madeBy;
    std::string system;
    std::vector<ReplayDevice> devices;
    std::string error;  // empty when the file was read whole
};

// Reads a recording. An unreadable file, a header of another format or
// version, or a line that is not one of the format's objects sets `error`
// (with the line number).
Recording readRecording(const std::string& path);

struct ReplayOptions {
    std::string file;
    bool recordedSpeed = false;
    std::chrono::milliseconds plugDelay{300};
};

// "FILE[;speed=recorded|fast][;plug=MS]" (the text after "replay:"); `error`
// names a bad option.
struct ParsedReplay {
    ReplayOptions options;
    std::string error;
};
ParsedReplay parseReplayOptions(std::string_view text);

// The difference found, in words, for the report line.
struct ReplayMismatch {
    std::int64_t call = 0;
    std::string text;
};

// Starts the replay on `bus` (the devices are plugged from the replay's own
// thread). Returns an error when the recording cannot be read. The replay
// lives as long as the process.
std::string startReplay(kvtapp::hid::VirtualBus& bus, const ReplayOptions& options);

// The first difference of the replay started last, if any (for tests).
std::optional<ReplayMismatch> replayMismatch();

}  // namespace devsim
