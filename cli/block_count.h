// How many flash blocks an update of a variant writes, for the progress
// display's blocks per second.
#pragma once

#include <cstdint>
#include <span>

namespace tervane::flash {

// From an image's header: data size (offset 8) / block size (offset 12),
// little-endian; 0 for a header too short or a zero block size.
int imageBlocks(std::span<const std::uint8_t> image);

// The sum over the variant's images.
int variantBlocks(int variant);

}  // namespace tervane::flash
