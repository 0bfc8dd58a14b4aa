/*
 * Builds a reproducible firmware image for a chip: a 64-byte header, a table of per-block
 * checksums, pseudo-random data, zero padding and an MD5 trailer. The data is filled first because
 * the table is summed from it, the header takes the table's total, and the digest covers
 * everything before itself. Looking a chip up by id ends in the same builder.
 */
#include "tervane/firmware/dev_images.h"

#include <cstdio>
#include <cstring>

#include "tervane/md5.h"

namespace tervane::firmware {
namespace {

constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kDigestSize = 16;

void putLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// SplitMix64: tiny, well mixed and identical on every compiler, which is all
// reproducible image bytes need.
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t state_;
};

}  // namespace

std::uint32_t blockChecksum(const std::uint8_t* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < size; ++i)
        sum += data[i];
    return sum;
}

// An unknown chip id gives an empty vector, so callers must check for that before using the image.
std::vector<std::uint8_t> makeDevImage(std::uint16_t chipId) {
    const DevChip* chip = findDevChip(chipId);
    return chip ? makeDevImage(*chip) : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> makeDevImage(const DevChip& chip) {
    const std::size_t blocks = chip.blockCount;
    const std::size_t dataSize = blocks * kDevBlockSize;
    const std::size_t tableOffset = kHeaderSize;
    const std::size_t dataOffset = tableOffset + 4 * blocks;
    // Rounds up to a multiple of 16: three 1024-byte blocks end at 64 + 12 + 3072 = 3148, padded
    // to 3152, and the trailer makes 3168.
    const std::size_t padded = (dataOffset + dataSize + 15) / 16 * 16;
    std::vector<std::uint8_t> image(padded + kDigestSize, 0);

    // The chip id sits in the seed's low bits, so each id gets its own repeatable data.
    SplitMix64 random(0x7E57A4E000000000ull | chip.chipId);
    std::uint8_t* data = image.data() + dataOffset;
    for (std::size_t i = 0; i < dataSize; i += 8) {
        const std::uint64_t word = random.next();
        for (std::size_t k = 0; k < 8 && i + k < dataSize; ++k)
            data[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }

    std::uint32_t checksumSum = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::uint32_t sum = blockChecksum(data + b * kDevBlockSize, kDevBlockSize);
        putLe32(image.data() + tableOffset + 4 * b, sum);
        // Wraps modulo 2^32, as the block sums do, so the total equals blockChecksum over all the
        // data.
        checksumSum += sum;
    }

    std::uint8_t* header = image.data();
    putLe32(header + 0, chip.chipId);
    putLe32(header + 4, 0x00010000);  // image format version 1.0, for people reading dumps
    putLe32(header + 8, static_cast<std::uint32_t>(dataSize));
    putLe32(header + 12, kDevBlockSize);
    putLe32(header + 16, chip.baseAddress);
    putLe32(header + 20, 0);  // the final block is block 0, written last
    putLe32(header + 24, checksumSum);
    // The marker has to fit in the 32 bytes left before the checksum table.
    std::memcpy(header + 32, kDevMarker, sizeof kDevMarker);

    // Must come last: a later change to any byte before the trailer invalidates the digest.
    const Md5Digest digest = md5(image.data(), padded);
    std::memcpy(image.data() + padded, digest.data(), digest.size());
    return image;
}

std::string devImageFileName(std::uint16_t chipId) {
    char name[16];
    std::snprintf(name, sizeof name, "%04x.bin", chipId);
    return name;
}

}  // namespace tervane::firmware
