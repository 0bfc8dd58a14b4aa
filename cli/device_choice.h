// Which variant "flash" writes. Several managers can report one device (their
// chip lists share chips: xbox_black, xbox_blue and ps_black all list chip
// 0377 at 0351:0001), so the reports alone do not always name the device.
#pragma once

#include <string>
#include <vector>

namespace tervane::flash {

struct DeviceChoice {
    int variant = -1;     // the variant to flash, or -1 when refused
    std::string refusal;  // why not, for the user
};

// connected: the variants reporting a device now, in index order (not
// empty). requested: the --variant index, or -1. simulated: the variant the
// simulation names, or -1; it is the device when it reports.
//
// The device is identified when the simulated variant reports, or when a
// single variant does. A request must name a reporting variant of the
// identified device's kind; without a request, an unidentified device is
// refused rather than guessed.
DeviceChoice chooseVariant(const std::vector<int>& connected, int requested, int simulated);

// "xbox_black (Xbox Controller Black, xbox)"
std::string describeVariant(int variant);

}  // namespace tervane::flash
