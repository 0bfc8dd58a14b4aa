// The name Linux gives a hid device, "0003:2F24:0001.0005": bus, vendor id,
// product id and an instance number, in upper-case hexadecimal. It names the
// device's folder in sysfs, so it is known even after the device is gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tervane {

struct HidDeviceName {
    std::uint16_t bus = 0;  // 0x0003 USB, 0x0005 Bluetooth, ...
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

// Nothing when `name` is not of that form.
std::optional<HidDeviceName> parseHidDeviceName(std::string_view name);

// How the serial number of a simulated chip begins ("tervane-sim-03B0"), a
// serial number no controller of ours carries: where the device tree cannot
// tell a simulated chip from a real one (Windows), builds with development
// images go by this.
inline constexpr std::wstring_view kSimulatedSerialPrefix = L"tervane-sim-";

}  // namespace tervane
