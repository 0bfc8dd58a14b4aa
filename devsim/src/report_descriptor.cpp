#include "devsim/report_descriptor.h"

namespace devsim {

namespace {

void item(std::vector<std::uint8_t>& out, std::uint8_t tag, std::uint32_t value) {
    if (value <= 0xFF) {
        out.insert(out.end(), {std::uint8_t(tag | 1), std::uint8_t(value)});
    } else if (value <= 0xFFFF) {
        out.insert(out.end(),
                   {std::uint8_t(tag | 2), std::uint8_t(value), std::uint8_t(value >> 8)});
    } else {
        out.insert(out.end(), {std::uint8_t(tag | 3), std::uint8_t(value), std::uint8_t(value >> 8),
                               std::uint8_t(value >> 16), std::uint8_t(value >> 24)});
    }
}

// `length` counts the report id byte, as Windows report lengths do.
void byteArray(std::vector<std::uint8_t>& out, std::uint8_t usage, std::uint16_t length,
               std::uint8_t mainTag) {
    if (length < 2)
        return;
    item(out, 0x08, usage);  // Usage
    item(out, 0x14, 0);      // Logical Minimum
    // Logical Maximum 255, in two bytes so that it reads as positive.
    out.insert(out.end(), {0x26, 0xFF, 0x00});
    item(out, 0x74, 8);            // Report Size
    item(out, 0x94, length - 1u);  // Report Count
    item(out, mainTag, 0x02);      // Data, Variable, Absolute
}

}  // namespace

std::vector<std::uint8_t> reportDescriptorFor(const kvtapp::hid::VirtualDeviceSpec& spec) {
    std::vector<std::uint8_t> out;
    item(out, 0x04, spec.usagePage);  // Usage Page
    item(out, 0x08, spec.usage);      // Usage
    item(out, 0xA0, 0x01);            // Collection (Application)
    if (spec.outputValueCapReportId != 0)
        item(out, 0x84, spec.outputValueCapReportId);  // Report ID
    byteArray(out, 0x01, spec.inputReportLength, 0x80);
    byteArray(out, 0x02, spec.outputReportLength, 0x90);
    byteArray(out, 0x03, spec.featureReportLength, 0xB0);
    out.push_back(0xC0);  // End Collection
    return out;
}

std::string kernelText(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text)
        out.push_back(c < 0x80 ? char(c) : '?');
    return out;
}

}  // namespace devsim
