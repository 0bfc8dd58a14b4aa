/*
 * Reads two header fields of each firmware image to get its block count, and adds the counts up
 * for a variant.
 */
#include "block_count.h"

#include "catalog.h"

namespace tervane::flash {
namespace {

// Does no bounds check: the caller must ensure four bytes from offset.
std::uint32_t readLe32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return std::uint32_t(bytes[offset]) | std::uint32_t(bytes[offset + 1]) << 8 |
           std::uint32_t(bytes[offset + 2]) << 16 | std::uint32_t(bytes[offset + 3]) << 24;
}

}  // namespace

int imageBlocks(std::span<const std::uint8_t> image) {
    // The last byte read below is 12 + 3 = 15.
    if (image.size() < 16)
        return 0;
    const std::uint32_t blockSize = readLe32(image, 12);
    return blockSize == 0 ? 0 : static_cast<int>(readLe32(image, 8) / blockSize);
}

int variantBlocks(int variant) {
    int blocks = 0;
    for (const firmware::FirmwareImage& image : firmware::imagesOf(firmware::variant(variant)))
        blocks += imageBlocks(image.bytes);
    return blocks;
}

}  // namespace tervane::flash
