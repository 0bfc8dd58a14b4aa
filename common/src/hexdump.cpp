/*
 * Turns bytes into log text and single hex characters back into numbers, keeping no state between
 * calls.
 */
#include "tervane/hexdump.h"

namespace tervane {

std::string formatHexDump(const void* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::string out;
    // This is the exact final length: ten bytes take 30 characters plus 2 for the wider gap, so
    // 32.
    out.reserve(count * 3 + count / 10 * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 0x0f];
        out += (i % 10 == 9) ? "   " : " ";
    }
    return out;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace tervane
