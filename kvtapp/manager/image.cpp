#include "manager/image.h"

#include <algorithm>
#include <cstring>

#include "tervane/md5.h"

namespace kvtapp::manager {

IcImageHeader readHeader(const std::uint8_t* image) {
    IcImageHeader header;
    std::memcpy(&header, image, sizeof header);
    return header;
}

bool checkImages(const HidManagerConfig& config, std::uint8_t icCount,
                 const unsigned char* const* images, const std::uint32_t* sizes) {
    if (icCount > 0 && (images == nullptr || sizes == nullptr))
        return false;
    for (int k = 0; k < icCount; ++k) {
        if (images[k] == nullptr)
            return false;
        const std::uint32_t size = sizes[k];
        // Larger images would not fit the work buffer they are flashed from.
        if (size < 64 || size > kWorkBufferSize)
            return false;
        // Checked on a copy: the caller's image may change under a check
        // that reads it twice.
        const std::vector<std::uint8_t> copy(images[k], images[k] + size);
        const std::uint16_t chipId = std::uint16_t(copy[0] | copy[1] << 8);
        if (chipId != config.icTable[k].chipId)
            return false;
        const tervane::Md5Digest digest = tervane::md5(copy.data(), size - 16);
        if (std::memcmp(digest.data(), copy.data() + size - 16, 16) != 0)
            return false;
    }
    return true;
}

BlockLayout layoutOf(const IcImageHeader& header) {
    BlockLayout layout;
    if (header.blockSize == 0)
        return layout;
    layout.blockCount = header.dataSize / header.blockSize;
    layout.finalBlock = header.finalBlockOffset / header.blockSize;
    layout.chunksPerBlock = header.blockSize / 64;
    return layout;
}

bool flashable(const IcImageHeader& header) {
    const BlockLayout layout = layoutOf(header);
    if (header.blockSize == 0 || layout.blockCount == 0)
        return false;
    // F = N would leave no block to write last, and the older protocols
    // would set up and send a block that lies past the image data.
    if (layout.finalBlock >= layout.blockCount)
        return false;
    // 64-bit: the header's numbers are not trusted not to overflow.
    const std::uint64_t dataStart = 64 + 4 * std::uint64_t(layout.blockCount);
    const std::uint64_t dataEnd = dataStart +
                                  std::uint64_t(layout.blockCount - 1) * header.blockSize +
                                  64 * std::uint64_t(layout.chunksPerBlock);
    return dataEnd <= kWorkBufferSize;
}

std::vector<std::uint8_t> makeWorkBuffer(const unsigned char* image, std::uint32_t size) {
    std::vector<std::uint8_t> buffer(kWorkBufferSize, 0);
    std::memcpy(buffer.data(), image, std::min<std::size_t>(size, kWorkBufferSize));
    return buffer;
}

}  // namespace kvtapp::manager
