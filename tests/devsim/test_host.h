// A small scripted host for the simulator's tests: it flashes an image the
// way the download protocols describe it, over any link (the chip directly,
// or the hid_ functions on the virtual bus). It is deliberately not the
// update engine: the simulator must be proven against an independent host.
// Quirks make it misbehave at one step, to see the chip catch it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace devsim::test {

using Report = std::array<std::uint8_t, 65>;

class Link {
public:
    virtual ~Link() = default;
    virtual bool write(const Report& report) = 0;
    // False when no answer came.
    virtual bool read(Report& report) = 0;
};

// The header values of an image, over a zero-filled work buffer (so a final
// block past the data reads the padding, the digest, then zeros).
struct ImageView {
    explicit ImageView(const std::vector<std::uint8_t>& image);
    std::uint32_t word(std::size_t offset) const;
    std::uint32_t checksum(std::uint32_t block) const { return word(64 + 4 * block); }
    const std::uint8_t* blockData(std::uint32_t block) const;
    std::uint32_t address(std::uint32_t block) const { return base + block * blockSize; }

    std::vector<std::uint8_t> buffer;
    std::uint32_t chipId, dataSize, blockSize, base, finalOffset, n, f, c;
};

enum class HostProtocol { k2_0, k1_1, k1_0 };

enum class Quirk {
    kNone,
    kBadComplement,       // the SETUP frame's complement is wrong
    kMissingChunk,        // one chunk short
    kExtraChunk,          // one chunk too many
    kSwapBlocks,          // this block and the next go in the other order
    kProgramBeforeSetup,  // PROGRAM moves before SETUP
    kAddressOutOfFlash,   // SETUP and VERIFY name an address past the flash
    kWrongSetupChecksum,  // the 2.0 SETUP carries another checksum
    kSkipOpening,         // the older protocols' opening setup is left out
    kSkipProgram,         // no PROGRAM
    kStaleParams,         // SETUP carries a leftover byte after its parameters
    kSkipBlock,           // the block is not sent at all
};

struct HostOptions {
    std::uint8_t reportId = 0;
    HostProtocol protocol = HostProtocol::k2_0;
    bool lastIc = true;
    Quirk quirk = Quirk::kNone;
    std::uint32_t quirkStep = 0;        // counted like the progress count: 0 = first block sent
    bool pressOnWithoutAnswer = false;  // go on after a missing answer
};

struct HostRun {
    bool ok = false;
    std::string failure;     // "write setup", "no answer to begin", "checksum", "chip id", ...
    std::uint32_t step = 0;  // the progress count when it failed
    std::vector<int> progress;
    int missingAnswers = 0;
    bool finalInfoFailed = false;
    bool finishAnswered = false;
    Report finishAnswer{};
    std::uint16_t deviceProtocolWord = 0;
};

HostRun flashImage(Link& link, const ImageView& image, const HostOptions& options);

// One device-information exchange; false when it fails. Words as the host reads them.
struct DeviceInfoWords {
    std::uint16_t chipId = 0, valueWord1 = 0, valueWord2 = 0, valueWord3 = 0, protocolWord = 0;
};
bool queryInfo(Link& link, std::uint8_t reportId, DeviceInfoWords* info);

}  // namespace devsim::test
