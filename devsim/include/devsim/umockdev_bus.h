// A bus that plugs simulated devices into a umockdev testbed, which plays
// the kernel for programs run under libumockdev-preload: each device becomes
// a sysfs chain ending in a hidraw node, announced with add and remove
// uevents. The node is a pseudo-terminal whose far end is the device: what
// the host writes reaches the device's behaviour one report at a time, and
// its input reports go back as the wire carries them (no zero report id).
// The hidraw ioctls (ids, report descriptor, control transfers) are
// answered by an ioctl handler attached to the node.
//
// Written against umockdev 0.17.16 (Debian 12); see umockdev_bus.cpp for
// what that version does and does not do.
#pragma once

#include <memory>
#include <string>

#include "hid/virtual_bus.h"

namespace devsim {

// Where the kernel would put the device.
enum class NodeShape {
    // usb device -> usb interface 0 -> hid device -> hidraw: a real controller.
    kUsb,
    // /devices/virtual/misc/uhid/<hid device> -> hidraw: a device user space
    // made through /dev/uhid.
    kUhid,
};

struct TestbedOptions {
    NodeShape shape = NodeShape::kUhid;
    // Other users may see the testbed (its tree, and the nodes' ioctl
    // sockets, without which the preload ends a program that opens a node),
    // but the nodes stay this user's: another user's open is refused, as on
    // hidraw nodes that the udev rules have not opened to the user.
    bool otherUsers = false;
};

using BusPtr = std::unique_ptr<kvtapp::hid::VirtualBus, void (*)(kvtapp::hid::VirtualBus*)>;

// Creates a testbed (it sets UMOCKDEV_DIR, so that the programs this process
// starts see it) and a bus over it. The process must itself run under
// libumockdev-preload: umockdev looks devices up through libudev to send
// their uevents. Null, with the reason in `why`, when it does not.
BusPtr openUmockdevBus(const TestbedOptions& options, std::string* why);

}  // namespace devsim
