/*
 * Walks a HID report descriptor item by item and works out what Windows would report about it: the
 * top-level usage, the longest report of each kind, and the report id of the first output value.
 * Global items update a running state that push and pop save and restore; each input, output or
 * feature item then adds its field's bits to the total for its kind and report id. Once all items
 * are read, the totals become byte lengths. A truncated item, an unbalanced pop or end of
 * collection, or an oversized report gives no layout at all.
 */
#include "hid/report_descriptor.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace kvtapp::hid {

namespace {

enum class Kind { kInput, kOutput, kFeature };

// Item tags (the prefix byte without its size bits).
constexpr std::uint8_t kInput = 0x80, kOutput = 0x90, kFeature = 0xB0, kCollection = 0xA0,
                       kEndCollection = 0xC0;
constexpr std::uint8_t kUsagePage = 0x04, kReportSize = 0x74, kReportId = 0x84, kReportCount = 0x94,
                       kPush = 0xA4, kPop = 0xB4;
constexpr std::uint8_t kUsage = 0x08;
constexpr std::uint8_t kLongItem = 0xFE;

// The lengths Windows reports count the report id byte and are 16-bit, so a
// report holds at most 0xFFFE bytes of data; a longer one is refused (one of
// exactly 0xFFFF bytes would otherwise be reported as 0 bytes long).
constexpr std::uint32_t kMaxReportBits = 0xFFFEu * 8u;

// The global items that matter here. They stay in force from one main item to the next, and push
// and pop copy them as a whole.
struct Globals {
    std::uint32_t usagePage = 0;
    std::uint32_t reportSize = 0;
    std::uint32_t reportCount = 0;
    std::uint8_t reportId = 0;
};

// Item data is little-endian: the bytes 34 12 give 0x1234. No data bytes give 0, and values are
// not sign-extended.
std::uint32_t itemValue(const std::uint8_t* p, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
        value |= std::uint32_t(p[i]) << (8 * i);
    return value;
}

// The longest report of one kind, rounded up to whole bytes, plus one for the id byte: 12 bits
// take 2 bytes and give 3. A kind without any report gives 0, not 1.
std::uint16_t byteLength(const std::map<std::pair<Kind, std::uint8_t>, std::uint32_t>& bits,
                         Kind kind) {
    std::uint32_t longest = 0;
    bool any = false;
    for (const auto& [key, count] : bits) {
        if (key.first != kind)
            continue;
        any = true;
        longest = std::max(longest, (count + 7) / 8);
    }
    return any ? std::uint16_t(longest + 1) : 0;
}

}  // namespace

std::optional<ReportLayout> parseReportDescriptor(const std::uint8_t* data, std::size_t size) {
    ReportLayout layout;
    Globals globals;
    std::vector<Globals> stack;
    // The first usage of the local items before the next main item, with
    // the page it names when it is an extended (four-byte) usage.
    bool haveUsage = false;
    std::uint32_t firstUsage = 0;
    bool firstUsageExtended = false;
    int depth = 0;
    bool topLevelSeen = false;
    std::map<std::pair<Kind, std::uint8_t>, std::uint32_t> bits;

    std::size_t pos = 0;
    while (pos < size) {
        const std::uint8_t prefix = data[pos];
        // Has to be tested before the prefix is split. Its low bits would otherwise be taken for a
        // short item with two data bytes, and the walk would lose its place.
        if (prefix == kLongItem) {
            // 0xFE, data size, long tag, data: nothing we read.
            if (pos + 1 >= size)
                return std::nullopt;
            // Three bytes for prefix, size and tag, then the data: a size of 5 skips 8 bytes.
            const std::size_t skip = 3 + std::size_t(data[pos + 1]);
            if (pos + skip > size)
                return std::nullopt;
            pos += skip;
            continue;
        }
        // The two size bits encode 0, 1, 2 or 4 bytes; the value 3 stands for 4.
        const std::size_t dataSize = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (pos + 1 + dataSize > size)
            return std::nullopt;
        const std::uint32_t value = itemValue(data + pos + 1, dataSize);
        const std::uint8_t tag = prefix & 0xFC;
        pos += 1 + dataSize;

        switch (tag) {
            case kUsagePage:
                globals.usagePage = value;
                break;
            case kReportSize:
                globals.reportSize = value;
                break;
            case kReportCount:
                globals.reportCount = value;
                break;
            case kReportId:
                globals.reportId = std::uint8_t(value);
                // Kept in the layout and not in the globals, so a later pop does not undo it.
                layout.numberedReports = true;
                break;
            case kPush:
                stack.push_back(globals);
                break;
            case kPop:
                if (stack.empty())
                    return std::nullopt;
                globals = stack.back();
                stack.pop_back();
                break;
            case kUsage:
                // Later usages before the same main item are ignored; the flag is cleared at each
                // main item, where local items lose their effect.
                if (!haveUsage) {
                    haveUsage = true;
                    firstUsage = value;
                    firstUsageExtended = dataSize == 4;
                }
                break;
            case kCollection:
                // Only the first outermost collection sets the usage; nested and later ones just
                // change the depth.
                if (depth == 0 && !topLevelSeen) {
                    topLevelSeen = true;
                    const std::uint32_t usage = haveUsage ? firstUsage : 0;
                    // An extended usage carries its page in the upper half: 0xFF000001 gives page
                    // 0xFF00 and usage 1, whatever page is current.
                    layout.caps.usagePage = std::uint16_t(
                        haveUsage && firstUsageExtended ? usage >> 16 : globals.usagePage);
                    layout.caps.usage = std::uint16_t(usage);
                }
                ++depth;
                haveUsage = false;
                break;
            case kEndCollection:
                if (depth == 0)
                    return std::nullopt;
                --depth;
                haveUsage = false;
                break;
            case kInput:
            case kOutput:
            case kFeature: {
                const Kind kind = tag == kInput    ? Kind::kInput
                                  : tag == kOutput ? Kind::kOutput
                                                   : Kind::kFeature;
                // Both factors are 32-bit values from the descriptor, so the product needs 64
                // bits. In 32 bits, 0x10000 times 0x10000 would wrap to 0 and pass the limit.
                const std::uint64_t fieldBits =
                    std::uint64_t(globals.reportSize) * std::uint64_t(globals.reportCount);
                // The entry is created at 0 on first use, even for a field of no bits, so such a
                // report still counts in byteLength() and gives length 1. Input and output reports
                // with the same id are summed separately.
                std::uint32_t& total = bits[{kind, globals.reportId}];
                if (total + fieldBits > kMaxReportBits)
                    return std::nullopt;
                total += std::uint32_t(fieldBits);
                const bool constant = (value & 0x01) != 0;
                const bool variable = (value & 0x02) != 0;
                // Looks for the first output field that is not constant, is variable and is wider
                // than one bit, so padding and single-bit fields are passed over.
                if (kind == Kind::kOutput && !layout.firstOutputValueReportId && !constant &&
                    variable && globals.reportSize > 1 && globals.reportCount > 0)
                    layout.firstOutputValueReportId = globals.reportId;
                haveUsage = false;
                break;
            }
            default:
                // Other globals (logical and physical ranges, units) and
                // locals (usage ranges, designators, strings) change no
                // length or id.
                break;
        }
    }
    layout.caps.inputReportLength = byteLength(bits, Kind::kInput);
    layout.caps.outputReportLength = byteLength(bits, Kind::kOutput);
    layout.caps.featureReportLength = byteLength(bits, Kind::kFeature);
    return layout;
}

}  // namespace kvtapp::hid
