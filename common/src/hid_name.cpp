/*
 * Splits the name at fixed positions and converts its three id fields; one bad character anywhere
 * rejects the whole name.
 */
#include "tervane/hid_name.h"

#include "tervane/hexdump.h"

namespace tervane {

namespace {

// Callers pass four digits, at most 0xFFFF; longer text would lose its high bits in the final
// cast.
std::optional<std::uint16_t> hex4(std::string_view text) {
    unsigned value = 0;
    for (char c : text) {
        const int d = hexDigitValue(c);
        if (d < 0)
            return std::nullopt;
        value = value * 16 + unsigned(d);
    }
    return std::uint16_t(value);
}

}  // namespace

std::optional<HidDeviceName> parseHidDeviceName(std::string_view name) {
    // The size test comes first because it guards the indexing; 16 characters leave at least one
    // instance digit after the dot.
    if (name.size() < 16 || name[4] != ':' || name[9] != ':' || name[14] != '.')
        return std::nullopt;
    for (char c : name.substr(15))
        if (hexDigitValue(c) < 0)
            return std::nullopt;
    const auto bus = hex4(name.substr(0, 4));
    const auto vendor = hex4(name.substr(5, 4));
    const auto product = hex4(name.substr(10, 4));
    if (!bus || !vendor || !product)
        return std::nullopt;
    return HidDeviceName{*bus, *vendor, *product};
}

}  // namespace tervane
