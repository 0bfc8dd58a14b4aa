/*
 * Keeps the variants and their embedded images in constant tables and turns them into the records
 * the update library takes. A variant's chip list ties these together: imagesOf follows its chip
 * ids into kImages, and buildHidManagerConfig writes the same list in the same order. Slot k of
 * the configuration therefore matches slot k of an image table built from the buffers of imagesOf,
 * as long as the caller keeps their order.
 */
#include "catalog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

// The image bytes, placed in read-only data by the build (tervane_embed in
// catalog.cmake), one pair of symbols per chip id.
#define TERVANE_FIRMWARE_IMAGE(id)                         \
    extern "C" const std::uint8_t tervane_firmware_##id[]; \
    extern "C" const std::uint8_t tervane_firmware_##id##_end[];
// The id is pasted into the symbol names as text, so its spelling, lower case included, must match
// the symbols the build defines. The arrays have no size here; the end symbol supplies it.
TERVANE_FIRMWARE_IMAGE(03b0)
TERVANE_FIRMWARE_IMAGE(0376)
TERVANE_FIRMWARE_IMAGE(0401)
TERVANE_FIRMWARE_IMAGE(0377)
TERVANE_FIRMWARE_IMAGE(0064)
TERVANE_FIRMWARE_IMAGE(03b8)
TERVANE_FIRMWARE_IMAGE(0407)
TERVANE_FIRMWARE_IMAGE(01ef)
TERVANE_FIRMWARE_IMAGE(0378)
TERVANE_FIRMWARE_IMAGE(03a5)
TERVANE_FIRMWARE_IMAGE(037a)
#undef TERVANE_FIRMWARE_IMAGE

namespace tervane::firmware {
namespace {

// Update-mode identities of the chips, in programming order.
constexpr IcEntry kXboxBlack[] = {
    {0x2F24, 0x0001, 0x03B0}, {0x0351, 0x0001, 0x0377}, {0x0351, 0x0001, 0x0064}};
constexpr IcEntry kXboxBlue[] = {
    {0x2F24, 0x0001, 0x0376}, {0x0351, 0x0001, 0x0377}, {0x0351, 0x0001, 0x0064}};
constexpr IcEntry kXboxGreen[] = {
    {0x3651, 0x0001, 0x0401}, {0x3651, 0x0001, 0x0377}, {0x3651, 0x0001, 0x0064}};
constexpr IcEntry kXboxDongleBlack[] = {{0x2F24, 0x0001, 0x03B8}, {0x0351, 0x0001, 0x01EF}};
constexpr IcEntry kXboxDongleGreen[] = {{0x3651, 0x0001, 0x0407}, {0x3651, 0x0001, 0x01EF}};
constexpr IcEntry kPsBlack[] = {{0x0351, 0x0001, 0x0378}, {0x3651, 0x0001, 0x0377}};
constexpr IcEntry kPsRed[] = {{0x3651, 0x0001, 0x03A5}, {0x3651, 0x0001, 0x0377}};
constexpr IcEntry kPsDongleBlack[] = {{0x3651, 0x0001, 0x037A}, {0x3651, 0x0001, 0x01EF}};

// variant() picks an entry by its position, so each index field must equal the entry's place in
// the array. Several variants may share a kind, as the three "xbox" ones do, but identifiers must
// differ because findVariant returns the first match.
constexpr Variant kVariants[kVariantCount] = {
    {0, "xbox_black", "Xbox Controller Black", "xbox", kXboxBlack},
    {1, "xbox_blue", "Xbox Controller Blue", "xbox", kXboxBlue},
    {2, "xbox_green", "Xbox Controller Green", "xbox", kXboxGreen},
    {3, "xbox_dongle_black", "Xbox Dongle", "xbox_dongle", kXboxDongleBlack},
    {4, "xbox_dongle_green", "Xbox Dongle Green", "xbox_dongle", kXboxDongleGreen},
    {5, "ps_black", "PS Controller Black", "ps", kPsBlack},
    {6, "ps_red", "PS Controller Red", "ps", kPsRed},
    {7, "ps_dongle_black", "PS Dongle", "ps_dongle", kPsDongleBlack},
};

// Both arguments must name the same chip: findImage matches on value, while the bytes come from
// the symbols named by id. The span runs from the first symbol up to, but not including, the end
// symbol.
#define TERVANE_IMAGE(value, id)                               \
    FirmwareImage {                                            \
        value, {                                               \
            tervane_firmware_##id, tervane_firmware_##id##_end \
        }                                                      \
    }
// Chips shared between variants appear once: 0x0377, for example, serves five of them.
const FirmwareImage kImages[] = {
    TERVANE_IMAGE(0x03B0, 03b0), TERVANE_IMAGE(0x0376, 0376), TERVANE_IMAGE(0x0401, 0401),
    TERVANE_IMAGE(0x0377, 0377), TERVANE_IMAGE(0x0064, 0064), TERVANE_IMAGE(0x03B8, 03b8),
    TERVANE_IMAGE(0x0407, 0407), TERVANE_IMAGE(0x01EF, 01ef), TERVANE_IMAGE(0x0378, 0378),
    TERVANE_IMAGE(0x03A5, 03a5), TERVANE_IMAGE(0x037A, 037a),
};
#undef TERVANE_IMAGE

// Stores the low byte first whatever the host's byte order: 0x2F24 becomes 24 2F.
void putU16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value & 0xFF);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

std::span<const Variant> variants() {
    return kVariants;
}

const Variant& variant(int index) {
    // kNoDevice is 8, equal to kVariantCount, so passing it here ends the program too; callers
    // must test for it first.
    if (index < 0 || index >= kVariantCount) {
        std::fprintf(stderr, "Variant index %d out of range\n", index);
        std::abort();
    }
    return kVariants[index];
}

const Variant* findVariant(std::string_view identifier) {
    for (const Variant& v : kVariants) {
        if (v.identifier == identifier)
            return &v;
    }
    return nullptr;
}

std::span<const FirmwareImage> images() {
    return kImages;
}

const FirmwareImage* findImage(std::uint16_t chipId) {
    for (const FirmwareImage& image : kImages) {
        if (image.chipId == chipId)
            return &image;
    }
    return nullptr;
}

// The order follows the chip list: xbox_blue gives 0x0376, 0x0377, 0x0064. Only the ids and spans
// are copied, so the result still points at the embedded bytes.
std::vector<FirmwareImage> imagesOf(const Variant& variant) {
    std::vector<FirmwareImage> list;
    for (const IcEntry& chip : variant.chips) {
        // Every chip of the table has an image: the build embeds exactly the
        // eleven chip ids the table uses.
        list.push_back(*findImage(chip.chipId));
    }
    return list;
}

bool developmentImages() {
    return TERVANE_DEVELOPMENT_FIRMWARE != 0;
}

HidManagerConfig buildHidManagerConfig(const Variant& variant) {
    // The braces zero the whole array, which leaves the header and the unused slots as zero
    // without further writes.
    HidManagerConfig config{};
    const std::size_t count = std::min(variant.chips.size(), kIcSlots);
    for (std::size_t i = 0; i < count; ++i) {
        // Slot 0 starts at byte 12 and slot 2 at byte 24; the last one, slot 99, starts at 606 and
        // ends exactly at 612.
        std::uint8_t* slot = config.data() + 12 + 6 * i;
        putU16(slot, variant.chips[i].vendorId);
        putU16(slot + 2, variant.chips[i].productId);
        putU16(slot + 4, variant.chips[i].chipId);
    }
    return config;
}

ImageTable buildImageTable(std::span<const std::span<const std::uint8_t>> buffers) {
    ImageTable table;
    const std::size_t count = std::min(buffers.size(), kIcSlots);
    for (std::size_t k = 0; k < count; ++k) {
        table.images[k] = buffers[k].data();
        // The library takes 32-bit sizes, so a buffer must be smaller than 4 GiB for its size to
        // survive the cast.
        table.sizes[k] = static_cast<std::uint32_t>(buffers[k].size());
    }
    return table;
}

ImageTable buildImageTable(std::span<const std::vector<std::uint8_t>> buffers) {
    // The views are temporary, but the table copies their pointers, which lead to the vectors' own
    // storage. The vectors must therefore outlive the table's use and must not be resized
    // meanwhile.
    std::vector<std::span<const std::uint8_t>> views(buffers.begin(), buffers.end());
    return buildImageTable(std::span<const std::span<const std::uint8_t>>(views));
}

}  // namespace tervane::firmware
