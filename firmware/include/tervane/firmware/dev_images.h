// Development firmware images: synthetic images with the layout and the
// exact sizes of the vendor's, for builds and tests without the vendor's
// files. Deterministic: the same chip id always gives the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tervane/firmware/dev_chips.h"

namespace tervane::firmware {

// Header bytes 32..47 of every development image. An updater built with
// these images uses it to refuse real devices.
inline constexpr char kDevMarker[16] = {'T', 'E', 'R', 'V', 'A', 'N', 'E', '-',
                                        'D', 'E', 'V', '-', 'F', 'W', 0,   0};

// The image of a chip of kDevChips; empty for any other chip id.
std::vector<std::uint8_t> makeDevImage(std::uint16_t chipId);

// The image of `chip` (also for chips outside the table, e.g. in tests).
std::vector<std::uint8_t> makeDevImage(const DevChip& chip);

// File name of a chip's image: four lower-case hex digits and ".bin".
std::string devImageFileName(std::uint16_t chipId);

// The 32-bit sum of a block's bytes: the checksum the chips report.
std::uint32_t blockChecksum(const std::uint8_t* data, std::size_t size);

}  // namespace tervane::firmware
