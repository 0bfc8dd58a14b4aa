// The IC image format: a 64-byte header, one 32-bit checksum per block, the
// block data, padding and an MD5 trailer over everything before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvtapp/manager.h"

namespace kvtapp::manager {

#pragma pack(push, 1)
struct IcImageHeader {
    std::uint32_t chipId;
    std::uint32_t headerWord1;
    std::uint32_t dataSize;
    std::uint32_t blockSize;
    std::uint32_t baseAddress;
    std::uint32_t finalBlockOffset;
    std::uint32_t checksumSum;
    std::uint16_t headerWord2;
    std::uint16_t headerWord3;
    std::uint8_t headerBytes1[16];
    std::uint8_t headerBytes2[16];
};
#pragma pack(pop)
// The header is read straight from the image bytes: its layout is the file
// format, the same on 32-bit and 64-bit builds.
static_assert(sizeof(IcImageHeader) == 64);
static_assert(offsetof(IcImageHeader, dataSize) == 8 && offsetof(IcImageHeader, blockSize) == 12);
static_assert(offsetof(IcImageHeader, finalBlockOffset) == 20);
static_assert(offsetof(IcImageHeader, checksumSum) == 24);
static_assert(offsetof(IcImageHeader, headerWord2) == 28);
static_assert(offsetof(IcImageHeader, headerBytes1) == 32);
static_assert(offsetof(IcImageHeader, headerBytes2) == 48);

// Each IC is flashed from a zero-filled buffer of this size holding its image.
constexpr std::size_t kWorkBufferSize = 1024 * 1024;

// The image set check: every image at least 64 bytes and at most the work
// buffer, the entry's chip id in bytes 0-1, a matching MD5 trailer. A null
// table or a null image fails it.
bool checkImages(const HidManagerConfig& config, std::uint8_t icCount,
                 const unsigned char* const* images, const std::uint32_t* sizes);

// Values the protocols derive from a header.
struct BlockLayout {
    std::uint32_t blockCount = 0;      // N
    std::uint32_t finalBlock = 0;      // F
    std::uint32_t chunksPerBlock = 0;  // C
};
BlockLayout layoutOf(const IcImageHeader& header);

// Whether the protocols can flash this header from the work buffer: a block
// size and block count above 0, the final block inside the data (F < N), and
// every block's data and the checksum table inside the work buffer.
bool flashable(const IcImageHeader& header);

// The image copied to the start of a zero-filled work buffer.
std::vector<std::uint8_t> makeWorkBuffer(const unsigned char* image, std::uint32_t size);

IcImageHeader readHeader(const std::uint8_t* image);

}  // namespace kvtapp::manager
