// The scenario text of KVTAPP_SIMULATE:
//
//   scenario = chips [ ";" option *( ";" option ) ]
//   chips    = chip *( " " chip )                    ; programming order
//   chip     = VID ":" PID ":" CHIPID [ "@" PROTO ]  ; hex, PROTO defaults to 0235
//   option   = "plug=" MS / "latency=" ( US / "usb-fs" ) / "sequential"
//            / "fault=" CHIPID ":" POINT [ ":" BLOCK ] / "dump=" DIR
//            / "ctrl=" VID ":" PID ":" USAGE ":" USAGEPAGE / "allok" / "replug=" MS
//            / "reboot=" MS
//
// Hex fields take one to four digits in either case; MS, US and BLOCK are
// decimal. Empty options (a trailing ";") are ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devsim/controller.h"
#include "devsim/faults.h"

namespace devsim {

struct ChipSpec {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t chipId = 0;
    std::uint16_t protocolWord = 0x0235;
};

struct ChipFault {
    std::uint16_t chipId = 0;
    Fault fault;
};

struct Scenario {
    std::vector<ChipSpec> chips;  // programming order
    std::chrono::milliseconds plugDelay{300};
    std::chrono::microseconds latency{0};
    bool sequential = false;  // chip k+1 appears when chip k reboots
    std::vector<ChipFault> faults;
    std::string dumpDir;                         // empty: no dumps
    std::optional<ControllerConfig> controller;  // appears after the last chip's reboot
    bool allOk = false;
    // After a fault fires the whole device power-cycles: it leaves the bus
    // once the host's failing exchange is over and comes back this much later.
    std::optional<std::chrono::milliseconds> replug;
    // How long a chip takes to reboot: what follows its reboot (the next
    // chip, the controller, or the chip itself in update mode) appears this
    // long after it has left the bus.
    std::chrono::milliseconds rebootTime{0};
};

// `error` is empty on success; otherwise it names the bad token and says
// what is wrong with it.
struct ParsedScenario {
    Scenario scenario;
    std::string error;
};

ParsedScenario parseScenario(std::string_view text);

}  // namespace devsim
