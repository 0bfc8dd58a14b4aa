// Which variant "flash" writes. Several managers can report one device: a
// manager claims any chip whose vendor and product ids are those of one of
// its chips and whose chip id is on its list, so xbox_black, xbox_blue and
// ps_black all claim chip 0377 at 0351:0001 (ps_black has 0377 at 3651:0001
// and another chip at 0351:0001). The reports alone do not always name the
// device, and a run of a variant whose manager only claims a shared chip
// flashes that chip and leaves the device's others untouched.
#pragma once

#include <string>
#include <vector>

#include "catalog.h"

namespace tervane::flash {

struct DeviceChoice {
    int variant = -1;     // the variant to flash, or -1 when refused
    std::string refusal;  // why not, for the user
};

// The variants whose managers claim a device showing these chips, in index
// order.
std::vector<int> claimingVariants(const std::vector<firmware::IcEntry>& chips);

// The variants whose own device, with some of its chips in update mode,
// gives exactly these reports: a device of another variant that only shares
// a chip with it gives other reports.
std::vector<int> possibleVariants(const std::vector<int>& connected);

// connected: the variants reporting a device now, in index order (not
// empty). requested: the --variant index, or -1. simulated: the variant the
// simulation names, or -1; it is the device when it reports. complete: the
// variants whose every chip answers in update mode (chip_presence.h), when
// known.
//
// The device is identified by the simulated variant when it reports, when
// the reports fit one variant only, or when they fit several but one of
// them has every chip in update mode: the others would take it for one of
// theirs left partly updated, write the shared chips and report success. A
// request must name the identified device, or, unidentified, one of the
// variants the reports fit; without a request an unidentified device is
// refused rather than guessed.
DeviceChoice chooseVariant(const std::vector<int>& connected, int requested, int simulated,
                           const std::vector<int>& complete = {});

// "xbox_black (Xbox Controller Black, xbox)"
std::string describeVariant(int variant);

}  // namespace tervane::flash
