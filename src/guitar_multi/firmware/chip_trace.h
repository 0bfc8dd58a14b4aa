// The update library's messages pass through the firmware service on their
// way to the front end's callback: the library's protocol trace names each
// chip a run begins ("Begin Update IC Index : N"), which the run's line in
// the update history follows (which chips this run saw, wrote, failed) and
// tervane-flash's progress too. Both front ends route the messages here.
#pragma once

#include <string>
#include <string_view>

#include "vendor_library.h"

namespace tervane::firmware {

// Installs `callback` for the library's messages (SetLogSetting with the log
// file and its size limit: an empty file keeps the one the library has)
// behind the service's own, which follows the chip trace. Asks the library
// for its protocol trace (KVTAPP_TRACE=1): its lines, level 4, reach
// `callback` too, which shows or drops them. Any thread; the latest call's
// callback is the one called.
void routeLibraryLog(const kvt::VendorLibrary& library, kvt::LogCallback callback,
                     const std::string& file, int limit);

// The chips the library's update run began since clearChipTrace(), by index
// in the variant's chip list: the first and the last, -1 before any. A chip's
// line comes before any progress event of that chip.
struct ChipTrace {
    int first = -1;
    int last = -1;
};
ChipTrace chipTrace();
void clearChipTrace();

// Whether the library's messages pass through routeLibraryLog, so that
// chipTrace follows the runs. Without it a failed run cannot tell which of
// its chips it wrote.
bool chipTraceFollowed();

// The index in a "Begin Update IC Index : N" line, or -1.
int parseChipBegin(std::string_view message);

}  // namespace tervane::firmware
