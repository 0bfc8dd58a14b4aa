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

}  // namespace tervane
