// A bus that plugs simulated devices into the kernel through /dev/uhid: each
// becomes a HID device with its report descriptor, ids and strings, seen by
// the kernel's hidraw and udev like any USB HID device (bus 0003). What the
// host sends reaches the device's behaviour in Windows framing (report id
// first); what the device queues goes to the kernel as the wire carries it.
#pragma once

#include <memory>

#include "hid/virtual_bus.h"

namespace devsim {

// Null (with errno set) when /dev/uhid cannot be opened.
std::unique_ptr<kvtapp::hid::VirtualBus, void (*)(kvtapp::hid::VirtualBus*)> openUhidBus();

}  // namespace devsim
