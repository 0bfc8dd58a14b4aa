/*
 * Checks the generated development firmware images against three references: a table of known
 * sizes, the layout recomputed from the image's own bytes, and the files the build wrote to disk.
 * Each test walks kDevChips and builds the images with makeDevImage, so a chip added there needs a
 * size in the table here and a built file. The tests share only constant tables, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "files.h"
#include "tervane/firmware/dev_images.h"
#include "tervane/md5.h"

namespace {

using tervane::firmware::kDevChips;
using tervane::firmware::makeDevImage;

// Works byte by byte, so alignment and host byte order don't matter: B0 03 00 00 gives 0x03B0. The
// top byte is widened to unsigned first, because a promoted int shifted by 24 could reach the sign
// bit. The caller must ensure that at + 3 is inside the vector.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The catalog's image sizes, as the updater's users know them.
const std::map<std::uint16_t, std::size_t> kCatalogSizes = {
    {0x03B0, 110080}, {0x0376, 111104}, {0x0401, 111104}, {0x0377, 442128},
    {0x0064, 10368},  {0x03B8, 50464},  {0x0407, 50464},  {0x01EF, 42240},
    {0x0378, 104944}, {0x03A5, 104944}, {0x037A, 48400},
};

TEST(DevImages, SizesAndLayoutMatchTheCatalog) {
    std::size_t total = 0;
    // The at() lookup below throws for a chip without a listed size; equal counts also catch a
    // listed size without a chip.
    ASSERT_EQ(kDevChips.size(), kCatalogSizes.size());
    for (const auto& chip : kDevChips) {
        SCOPED_TRACE(chip.chipId);
        const auto image = makeDevImage(chip.chipId);
        ASSERT_EQ(image.size(), kCatalogSizes.at(chip.chipId));
        total += image.size();

        EXPECT_EQ(le32(image, 0), chip.chipId);  // bytes 2 and 3 zero
        const std::uint32_t dataSize = le32(image, 8);
        const std::uint32_t blockSize = le32(image, 12);
        EXPECT_EQ(blockSize, 1024u);
        EXPECT_EQ(dataSize, chip.blockCount * 1024u);
        EXPECT_EQ(le32(image, 16), chip.baseAddress);
        EXPECT_EQ(le32(image, 20), 0u);
        EXPECT_EQ(std::memcmp(image.data() + 32, tervane::firmware::kDevMarker, 16), 0);

        const std::size_t n = dataSize / blockSize;
        // Ten blocks put the data at 104 and its end at 10344; eight zeros pad it to 10352, and
        // the digest makes 10368, the size listed for 0x0064.
        const std::size_t dataAt = 64 + 4 * n;
        std::uint32_t sumOfSums = 0;
        for (std::size_t b = 0; b < n; ++b) {
            std::uint32_t sum = 0;
            for (std::size_t i = 0; i < blockSize; ++i)
                sum += image[dataAt + b * blockSize + i];
            ASSERT_EQ(le32(image, 64 + 4 * b), sum) << "block " << b;
            sumOfSums += sum;
        }
        EXPECT_EQ(le32(image, 24), sumOfSums);

        const std::size_t body = image.size() - 16;
        EXPECT_EQ(body % 16, 0u);
        for (std::size_t i = dataAt + dataSize; i < body; ++i)
            ASSERT_EQ(image[i], 0) << "padding at " << i;
        // The digest covers header, checksum table, data and padding, so it must be computed last.
        const auto digest = tervane::md5(image.data(), body);
        EXPECT_EQ(std::memcmp(image.data() + body, digest.data(), 16), 0);
    }
    EXPECT_EQ(total, 1186240u);
}

// The simulated chips tell a data chunk from a command by its first bytes
// (0xA5, command, 0x5A, complement); a development image whose chunk looked
// like a command would confuse them.
TEST(DevImages, NoDataChunkLooksLikeACommandFrame) {
    for (const auto& chip : kDevChips) {
        const auto image = makeDevImage(chip.chipId);
        const std::size_t dataAt = 64 + 4 * chip.blockCount;
        for (std::size_t at = dataAt; at < dataAt + chip.blockCount * 1024; at += 64) {
            const bool frame = image[at] == 0xA5 && image[at + 2] == 0x5A &&
                               (image[at + 1] ^ 0xFF) == image[at + 3];
            ASSERT_FALSE(frame) << std::hex << chip.chipId << " chunk at " << at;
        }
    }
}

TEST(DevImages, ReproducibleAndEqualToTheBuiltFiles) {
    const std::filesystem::path dir = TERVANE_DEV_FIRMWARE_DIR;
    for (const auto& chip : kDevChips) {
        SCOPED_TRACE(chip.chipId);
        const auto first = makeDevImage(chip.chipId);
        EXPECT_EQ(first, makeDevImage(chip.chipId));
        const std::string name = tervane::firmware::devImageFileName(chip.chipId);
        EXPECT_EQ(name.size(), 8u);
        const std::string built = tervane::test::readFile(dir / name);
        // The sizes must agree first, since memcmp reads first.size() bytes from both buffers.
        ASSERT_EQ(built.size(), first.size()) << (dir / name).string();
        EXPECT_EQ(std::memcmp(built.data(), first.data(), first.size()), 0);
    }
    EXPECT_EQ(tervane::firmware::devImageFileName(0x03B0), "03b0.bin");
    EXPECT_TRUE(makeDevImage(0x1234).empty());
}

}  // namespace
