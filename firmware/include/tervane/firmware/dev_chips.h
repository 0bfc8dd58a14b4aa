// The chips the development firmware is made for: how many 1024-byte blocks
// each image carries and where its flash starts. Shared by the image
// generator and the device simulator, so a simulated chip's flash always
// matches the image made for it.
#pragma once

#include <array>
#include <cstdint>

namespace tervane::firmware {

constexpr std::uint32_t kDevBlockSize = 1024;

struct DevChip {
    std::uint16_t chipId;
    std::uint32_t blockCount;
    std::uint32_t baseAddress;
};

// Block counts give the exact image sizes of the catalog:
// 64 + 4N + 1024N, zero padding to a multiple of 16, 16 bytes of MD5.
inline constexpr std::array<DevChip, 11> kDevChips{{
    {0x03B0, 107, 0x08004000},
    {0x0376, 108, 0x08004000},
    {0x0401, 108, 0x08004000},
    {0x0377, 430, 0x00010000},
    {0x0064, 10, 0x00001000},
    {0x03B8, 49, 0x08002000},
    {0x0407, 49, 0x08002000},
    {0x01EF, 41, 0x00004000},
    {0x0378, 102, 0x08004000},
    {0x03A5, 102, 0x08004000},
    {0x037A, 47, 0x08002000},
}};

// Null when the chip has no development image.
constexpr const DevChip* findDevChip(std::uint16_t chipId) {
    for (const DevChip& chip : kDevChips) {
        if (chip.chipId == chipId)
            return &chip;
    }
    return nullptr;
}

}  // namespace tervane::firmware
