// A HID report descriptor for a simulated device, for where the device has
// to describe itself to a kernel (uhid): one collection of the device's
// usage, byte-array reports of the device's report lengths, numbered when
// its output report id is not 0.
#pragma once

#include <cstdint>
#include <vector>

#include "hid/virtual_bus.h"

namespace devsim {

std::vector<std::uint8_t> reportDescriptorFor(const kvtapp::hid::VirtualDeviceSpec& spec);

}  // namespace devsim
