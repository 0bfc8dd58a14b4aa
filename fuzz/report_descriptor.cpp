// A device's HID report descriptor, as the Linux backend reads it from a
// hidraw node (HIDIOCGRDESC) and parses it for the caps Windows would report.
// The kernel hands over whatever the device sent, so every byte string must
// give a consistent layout or a refusal, and never a read past its end.
//
// Input: the descriptor bytes.
#include <cstdio>
#include <cstdlib>

#include "hid/report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto layout = kvtapp::hid::parseReportDescriptor(data, size);
    if (!layout)
        return 0;
    // An output value lies in an output report: that report holds the id
    // byte Windows counts and at least one byte of data.
    const auto& caps = layout->caps;
    if (layout->firstOutputValueReportId && caps.outputReportLength < 2) {
        std::fprintf(stderr, "an output value in an output report of %u bytes\n",
                     unsigned(caps.outputReportLength));
        std::abort();
    }
    // Without numbered reports every report is report 0.
    if (!layout->numberedReports && layout->firstOutputValueReportId.value_or(0) != 0) {
        std::fprintf(stderr, "report id %u in a descriptor without report ids\n",
                     unsigned(*layout->firstOutputValueReportId));
        std::abort();
    }
    return 0;
}
