// Flashing one IC image into one update-mode device.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "kvtapp/hid.h"

namespace kvtapp::manager {

using ProgressFunction = std::function<void(int blocks)>;

// Checks that the device is the image's IC, picks the protocol by the
// device's protocol word and flashes the image held in workBuffer (a
// kWorkBufferSize buffer whose header flashable() accepted). lastIc: this is
// the last IC of the run. Calls progress with 0, then 1 .. N-1 as blocks are
// verified. False at the first failure; the failure's position goes to the
// protocol trace.
bool updateIC(hid_device* device, const std::vector<std::uint8_t>& workBuffer, bool lastIc,
              const ProgressFunction& progress);

}  // namespace kvtapp::manager
