// What a simulated device tells a kernel about itself (uhid, or the
// umockdev testbed standing in for one): a HID report descriptor with one
// collection of the device's usage and byte-array reports of the device's
// report lengths, numbered when its output report id is not 0; and its
// strings as the kernel keeps them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hid/virtual_bus.h"

namespace devsim {

std::vector<std::uint8_t> reportDescriptorFor(const kvtapp::hid::VirtualDeviceSpec& spec);

// A device string as bytes for the kernel: ASCII kept, anything else '?'
// (the simulated devices name themselves in ASCII).
std::string kernelText(const std::wstring& text);

}  // namespace devsim
