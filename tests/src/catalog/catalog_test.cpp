/*
 * Checks the firmware catalog from its lookups down to its bytes: a variant leads to its chips,
 * each chip to its image, and these to the two flat blocks built for the library, the manager
 * config and the image table. Sizes, ids and byte positions are written out as literals, so a
 * changed image or layout fails here. The tests share no state and can run in any order.
 */
#include "catalog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "tervane/md5.h"

namespace tervane::firmware {
namespace {

// Only the top byte is widened to unsigned before its shift: as an int, a value of 0x80 or more
// shifted by 24 would reach the sign bit, while the lower three bytes fit.
std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

TEST(Catalog, VariantsAreIndexedAndFoundByIdentifier) {
    ASSERT_EQ(variants().size(), std::size_t(kVariantCount));
    for (int i = 0; i < kVariantCount; ++i) {
        EXPECT_EQ(variants()[i].index, i);
        // Addresses are compared, so the lookup has to return the catalog's own entry and not an
        // equal copy.
        EXPECT_EQ(findVariant(variants()[i].identifier), &variant(i));
    }
    EXPECT_EQ(findVariant("ps_red")->kind, "ps");
    EXPECT_EQ(variant(3).displayName, "Xbox Dongle");
    EXPECT_EQ(variant(7).displayName, "PS Dongle");
    EXPECT_EQ(findVariant("xbox"), nullptr);
    EXPECT_EQ(findVariant(""), nullptr);
}

// The library accepts an image only when its first four bytes hold the chip
// id it is flashed to and its last 16 bytes are the MD5 of the rest; a
// mismatch here would fail every update of that variant.
TEST(Catalog, EveryChipsImageCarriesItsChipIdAndDigest) {
    for (const Variant& v : variants()) {
        const auto list = imagesOf(v);
        ASSERT_EQ(list.size(), v.chips.size()) << v.identifier;
        for (std::size_t k = 0; k < list.size(); ++k) {
            SCOPED_TRACE(std::string(v.identifier) + " chip " + std::to_string(k + 1));
            const auto bytes = list[k].bytes;
            // Stops the test on a short image, before the four-byte read and before size minus 16
            // could wrap around.
            ASSERT_GE(bytes.size(), 64u);
            EXPECT_EQ(le32(bytes.data()), v.chips[k].chipId);
            const Md5Digest digest = md5(bytes.data(), bytes.size() - 16);
            EXPECT_EQ(0, std::memcmp(digest.data(), bytes.data() + bytes.size() - 16, 16));
        }
    }
}

TEST(Catalog, ImagesHaveTheCatalogSizesAndAreStoredOnce) {
    const std::pair<std::uint16_t, std::size_t> sizes[] = {
        {0x03B0, 110080}, {0x0376, 111104}, {0x0401, 111104}, {0x0377, 442128},
        {0x0064, 10368},  {0x03B8, 50464},  {0x0407, 50464},  {0x01EF, 42240},
        {0x0378, 104944}, {0x03A5, 104944}, {0x037A, 48400}};
    std::size_t total = 0;
    for (auto [chip, size] : sizes) {
        const FirmwareImage* image = findImage(chip);
        ASSERT_NE(image, nullptr) << std::hex << chip;
        EXPECT_EQ(image->bytes.size(), size) << std::hex << chip;
        total += image->bytes.size();
    }
    EXPECT_EQ(images().size(), 11u);
    // The sum of the eleven sizes above. Together with the image count it ties the list to the
    // whole catalog, so an added image cannot go unnoticed.
    EXPECT_EQ(total, 1186240u);
    // Chip 0x0377 is shared by five variants and lives in one place.
    EXPECT_EQ(imagesOf(variant(0))[1].bytes.data(), imagesOf(variant(6))[1].bytes.data());
}

TEST(Catalog, DevelopmentFlagMatchesTheEmbeddedImages) {
    // Development images carry "TERVANE-DEV-FW" in header bytes 32..47; the
    // flag the upgrade run relies on must agree with what is embedded.
    for (const FirmwareImage& image : images()) {
        // Each image is compared on its own, so a mix of marked and unmarked images fails
        // whichever value the flag has.
        const bool marked = std::memcmp(image.bytes.data() + 32, "TERVANE-DEV-FW", 14) == 0;
        EXPECT_EQ(marked, developmentImages()) << std::hex << image.chipId;
    }
}

TEST(HidManagerConfig, XboxDongleBlackFillsTwoSlots) {
    const HidManagerConfig config = buildHidManagerConfig(*findVariant("xbox_dongle_black"));
    ASSERT_EQ(config.size(), 612u);
    // Twelve zero header bytes come first, then six bytes for each slot: vendor id, product id and
    // chip id, low byte first. 24 2F 01 00 B8 03 is thus 0x2F24, 0x0001, 0x03B8. A hundred slots
    // make 12 + 100 * 6 = 612 bytes.
    const std::uint8_t expected[24] = {0,    0,    0,    0,    0,    0,    0,    0,
                                       0,    0,    0,    0,    0x24, 0x2F, 0x01, 0x00,
                                       0xB8, 0x03, 0x51, 0x03, 0x01, 0x00, 0xEF, 0x01};
    EXPECT_EQ(0, std::memcmp(config.data(), expected, sizeof expected));
    for (std::size_t i = 24; i < config.size(); ++i)
        ASSERT_EQ(config[i], 0) << "byte " << i;
}

TEST(HidManagerConfig, ControllersFillThreeSlotsInProgrammingOrder) {
    const HidManagerConfig config = buildHidManagerConfig(variant(2));
    // The third slot starts at 12 + 2 * 6 = 24. Byte 30 is the first of the fourth slot, which has
    // to stay empty.
    const std::uint8_t slot3[6] = {0x51, 0x36, 0x01, 0x00, 0x64, 0x00};
    EXPECT_EQ(0, std::memcmp(config.data() + 24, slot3, 6));
    EXPECT_EQ(config[30], 0);
}

TEST(ImageTable, PsBlackHoldsItsTwoImagesThenNulls) {
    const auto list = imagesOf(*findVariant("ps_black"));
    std::vector<std::span<const std::uint8_t>> buffers;
    for (const FirmwareImage& image : list)
        buffers.push_back(image.bytes);
    const ImageTable table = buildImageTable(buffers);
    EXPECT_EQ(table.images[0], findImage(0x0378)->bytes.data());
    EXPECT_EQ(table.sizes[0], 104944u);
    EXPECT_EQ(table.images[1], findImage(0x0377)->bytes.data());
    EXPECT_EQ(table.sizes[1], 442128u);
    for (std::size_t k = 2; k < kIcSlots; ++k) {
        EXPECT_EQ(table.images[k], nullptr);
        EXPECT_EQ(table.sizes[k], 0u);
    }
}

TEST(ImageTable, CopiesAreReferencedAndOnlyHundredSlotsFilled) {
    // One buffer more than the table has room for. Buffer k is k + 1 bytes long, so entry 99 must
    // show size 100. The table points into these buffers and copies nothing, so they have to
    // outlive it.
    std::vector<std::vector<std::uint8_t>> copies(101);
    for (std::size_t k = 0; k < copies.size(); ++k)
        copies[k].resize(k + 1);
    const ImageTable table = buildImageTable(copies);
    EXPECT_EQ(table.images[0], copies[0].data());
    EXPECT_EQ(table.images[99], copies[99].data());
    EXPECT_EQ(table.sizes[99], 100u);
}

}  // namespace
}  // namespace tervane::firmware
