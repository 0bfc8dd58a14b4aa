// The firmware service's fixed knowledge of the controllers it can update:
// eight variants with their chips, the eleven firmware images compiled into
// the program, and the two records handed to the update library (the manager
// configuration and the image table).
//
// Everything here is immutable and safe to use from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tervane::firmware {

// One chip as the update library looks for it in update mode: enumerated by
// vendor and product id, recognised by the chip id it reports.
struct IcEntry {
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::uint16_t chipId;
};

inline constexpr int kVariantCount = 8;
// The variant index that stands for "no device" in the active-device record.
inline constexpr int kNoDevice = 8;

struct Variant {
    int index;                       // 0..7, also the slot in the manager table
    std::string_view identifier;     // "xbox_black": event names use "guitar_" + identifier
    std::string_view displayName;    // "Xbox Controller Black": used only in messages
    std::string_view kind;           // "xbox": event names use "guitar_" + kind
    std::span<const IcEntry> chips;  // programming order, two or three
};

// The eight variants in index order.
std::span<const Variant> variants();
// The variant with this index; index must be 0..7 (anything else ends the
// program: it is a caller bug, never input).
const Variant& variant(int index);
// The variant with this identifier, or null.
const Variant* findVariant(std::string_view identifier);

// One embedded image. The bytes live in the program's read-only data for the
// whole process; never write through them (copy first).
struct FirmwareImage {
    std::uint16_t chipId;
    std::span<const std::uint8_t> bytes;
};

// All eleven images, each stored once.
std::span<const FirmwareImage> images();
// The image for this chip id, or null.
const FirmwareImage* findImage(std::uint16_t chipId);
// The images of a variant, chip 1 first.
std::vector<FirmwareImage> imagesOf(const Variant& variant);

// True when the program carries the generated development images instead of
// the vendor's release images (chosen at build time). Such images must only
// ever be written to simulated devices: the upgrade run refuses to flash them
// through the real device backend.
bool developmentImages();

// The 612-byte manager configuration: a zero 12-byte header (the service never
// uses the control channel), then 100 six-byte little-endian IcEntry slots
// holding the variant's chips from slot 0 on, the rest zero.
inline constexpr std::size_t kHidManagerConfigSize = 612;
inline constexpr std::size_t kIcSlots = 100;
using HidManagerConfig = std::array<std::uint8_t, kHidManagerConfigSize>;
HidManagerConfig buildHidManagerConfig(const Variant& variant);

// The two parallel arrays passed to the image check and the update run. Slot k
// holds buffer k; unused slots are null / 0. The table only points at the
// buffers: keep them alive until the library call that receives the table
// returns.
struct ImageTable {
    std::array<const std::uint8_t*, kIcSlots> images{};
    std::array<std::uint32_t, kIcSlots> sizes{};
};
// At most the first 100 buffers are used.
ImageTable buildImageTable(std::span<const std::span<const std::uint8_t>> buffers);
ImageTable buildImageTable(std::span<const std::vector<std::uint8_t>> buffers);

}  // namespace tervane::firmware
