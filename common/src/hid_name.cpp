#include "tervane/hid_name.h"

namespace tervane {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::uint16_t> hex4(std::string_view text) {
    unsigned value = 0;
    for (char c : text) {
        const int d = hexDigit(c);
        if (d < 0)
            return std::nullopt;
        value = value * 16 + unsigned(d);
    }
    return std::uint16_t(value);
}

}  // namespace

std::optional<HidDeviceName> parseHidDeviceName(std::string_view name) {
    if (name.size() < 16 || name[4] != ':' || name[9] != ':' || name[14] != '.')
        return std::nullopt;
    for (char c : name.substr(15))
        if (hexDigit(c) < 0)
            return std::nullopt;
    const auto bus = hex4(name.substr(0, 4));
    const auto vendor = hex4(name.substr(5, 4));
    const auto product = hex4(name.substr(10, 4));
    if (!bus || !vendor || !product)
        return std::nullopt;
    return HidDeviceName{*bus, *vendor, *product};
}

}  // namespace tervane
