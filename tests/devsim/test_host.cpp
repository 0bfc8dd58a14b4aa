/*
 * Plays the host side of a firmware update over a Link, and can misbehave on purpose at one chosen
 * step. flashImage checks the chip id, sends the blocks in the protocol's order, compares each
 * checksum the device returns, then asks for information again and sends finish. An Exchange
 * carries the link, options and result through the run; its helpers return false once a failure is
 * recorded, and the caller then stops.
 */
#include "test_host.h"

#include <algorithm>
#include <cstring>

namespace devsim::test {
namespace {

constexpr std::uint8_t kInfo = 0xE1, kBegin = 0xE2, kSetup = 0xE3, kProgram = 0xE4, kVerify = 0xE5,
                       kFinish = 0xE6;
// Smallest buffer an ImageView uses; whatever the image does not fill is zero.
constexpr std::size_t kWorkBuffer = 1024 * 1024;

void putLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t le32(const std::uint8_t* p) {
    // The top byte is widened to unsigned before the shift, as 0x80 or more would reach the sign
    // bit of an int.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

const char* commandName(std::uint8_t command) {
    switch (command) {
        case kInfo:
            return "info";
        case kBegin:
            return "begin";
        case kSetup:
            return "setup";
        case kProgram:
            return "program";
        case kVerify:
            return "verify";
        default:
            return "finish";
    }
}

// Holds references only, so the link, options and result must outlive it.
struct Exchange {
    Link& link;
    const HostOptions& options;
    HostRun& run;
    std::uint32_t step = 0;

    Report frame(std::uint8_t command) const {
        Report r{};
        r[0] = options.reportId;
        r[1] = 0xA5;
        r[2] = command;
        r[3] = 0x5A;
        // The complement of the command lets the device check the frame: 0xE1 gives 0x1E.
        r[4] = command ^ 0xFF;
        return r;
    }

    // Always returns false, so callers can record the failure and leave in one statement.
    bool fail(std::string what) {
        run.ok = false;
        run.failure = std::move(what);
        run.step = step;
        return false;
    }

    // Write, then read the answer; false ends the run.
    bool command(const Report& out, Report* answer = nullptr) {
        const std::uint8_t command = out[2];
        if (!link.write(out))
            return fail(std::string("write ") + commandName(command));
        Report in{};
        if (!link.read(in)) {
            // Counted even when the run goes on. In that case the caller's answer is all zeros,
            // which a later checksum comparison will see.
            ++run.missingAnswers;
            if (!options.pressOnWithoutAnswer)
                return fail(std::string("no answer to ") + commandName(command));
        }
        if (answer)
            *answer = in;
        return true;
    }

    bool chunks(const ImageView& image, std::uint32_t block, int count) {
        for (int j = 0; j < count; ++j) {
            Report r{};
            r[0] = options.reportId;
            // Stays on the last chunk when more are asked for than the block has: with 16 chunks
            // and a count of 17, chunk 15 goes out twice. Chunks get no answer, so none is read.
            const std::uint32_t chunk = std::min<std::uint32_t>(j, image.c - 1);
            std::memcpy(&r[1], image.blockData(block) + 64 * chunk, 64);
            if (!link.write(r))
                return fail("write chunk");
        }
        return true;
    }
};

}  // namespace

// The header words are read from the buffer, so the image is copied in first. The block size must
// not be zero, because both block counts divide by it.
ImageView::ImageView(const std::vector<std::uint8_t>& image)
    : buffer(std::max(image.size(), kWorkBuffer), 0) {
    std::copy(image.begin(), image.end(), buffer.begin());
    chipId = word(0);
    dataSize = word(8);
    blockSize = word(12);
    base = word(16);
    finalOffset = word(20);
    n = dataSize / blockSize;
    f = finalOffset / blockSize;
    c = blockSize / 64;
}

std::uint32_t ImageView::word(std::size_t offset) const {
    return le32(buffer.data() + offset);
}

const std::uint8_t* ImageView::blockData(std::uint32_t block) const {
    // Block data follows the 64-byte header and one 4-byte entry per block: with n = 4 and
    // 1024-byte blocks, block 2 starts at 64 + 16 + 2048 = 2128.
    return buffer.data() + 64 + 4 * n + std::size_t{block} * blockSize;
}

bool queryInfo(Link& link, std::uint8_t reportId, DeviceInfoWords* info) {
    Report r{};
    r[0] = reportId;
    r[1] = 0xA5;
    r[2] = kInfo;
    r[3] = 0x5A;
    r[4] = kInfo ^ 0xFF;
    if (!link.write(r))
        return false;
    Report in{};
    if (!link.read(in))
        return false;
    // These words arrive high byte first, unlike the little-endian parameters the host sends: 03
    // 76 reads as 0x0376.
    auto be = [&](int at) { return static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]); };
    *info = {be(5), be(7), be(9), be(11), be(13)};
    return true;
}

HostRun flashImage(Link& link, const ImageView& image, const HostOptions& options) {
    HostRun run;
    Exchange x{link, options, run};
    const Quirk quirk = options.quirk;
    const bool v2 = options.protocol == HostProtocol::k2_0;

    DeviceInfoWords info;
    if (!queryInfo(link, options.reportId, &info)) {
        x.fail("info");
        return run;
    }
    run.deviceProtocolWord = info.protocolWord;
    // Checked before any block is sent, so an image for another chip changes nothing on the
    // device.
    if (info.chipId != image.chipId) {
        x.fail("chip id");
        return run;
    }

    auto setupFrame = [&](std::uint32_t block, bool quirkHere) {
        Report r = x.frame(kSetup);
        const std::uint32_t address =
            quirkHere && quirk == Quirk::kAddressOutOfFlash ? 0xFFFFFC00u : image.address(block);
        putLe32(&r[5], address);
        // Only the parameters after the address differ. 2.0 sends the block's checksum, 1.1 a
        // one-byte block number and the block size, 1.0 a 32-bit block number.
        switch (options.protocol) {
            case HostProtocol::k2_0:
                putLe32(&r[9], image.checksum(block) +
                                   (quirkHere && quirk == Quirk::kWrongSetupChecksum ? 1 : 0));
                break;
            case HostProtocol::k1_1:
                r[9] = static_cast<std::uint8_t>(block);
                r[11] = static_cast<std::uint8_t>(image.blockSize);
                r[12] = static_cast<std::uint8_t>(image.blockSize >> 8);
                break;
            case HostProtocol::k1_0:
                putLe32(&r[9], block);
                break;
        }
        // Done last, so that the rest of the frame stays valid and only this byte is wrong.
        if (quirkHere && quirk == Quirk::kBadComplement)
            r[4] ^= 0x01;
        if (quirkHere && quirk == Quirk::kStaleParams)
            r[20] = 0x5A;
        return r;
    };

    // Block order: every block but F ascending, F last.
    std::vector<std::uint32_t> order;
    // Runs one past the last block, and that extra turn appends F: n = 4 and f = 2 give 0, 1, 3,
    // 2.
    for (std::uint32_t i = 0; i <= image.n; ++i) {
        if (i == image.f)
            continue;
        order.push_back(i == image.n ? image.f : i);
    }
    if (quirk == Quirk::kSwapBlocks && options.quirkStep + 1 < order.size())
        std::swap(order[options.quirkStep], order[options.quirkStep + 1]);

    run.progress.push_back(0);
    // The 1.x protocols open with setup and data for F, without program or verify; F is sent again
    // in full as the last block.
    if (!v2 && quirk != Quirk::kSkipOpening) {
        if (!x.command(setupFrame(image.f, false)) || !x.chunks(image, image.f, image.c))
            return run;
    }

    std::uint32_t count = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::uint32_t b = order[k];
        // Failures report the position in the sending order, not the block number.
        x.step = count;
        const bool here = quirk != Quirk::kNone && count == options.quirkStep;
        if (here && quirk == Quirk::kSkipBlock) {
            // A skipped block still advances the count but reports no progress, so the next
            // reported value jumps by two.
            ++count;
            continue;
        }
        int chunkCount = static_cast<int>(image.c);
        if (here && quirk == Quirk::kMissingChunk)
            --chunkCount;
        if (here && quirk == Quirk::kExtraChunk)
            ++chunkCount;
        const bool programFirst = here && quirk == Quirk::kProgramBeforeSetup;
        const bool program = !(here && quirk == Quirk::kSkipProgram);

        // 2.0 sends the data before setup, 1.x after it. Program and verify follow in both, and an
        // early program replaces the normal one.
        if (v2) {
            Report begin = x.frame(kBegin);
            begin[5] = 0xAB;
            if (!x.command(begin) || !x.chunks(image, b, chunkCount))
                return run;
            if (programFirst && !x.command(x.frame(kProgram)))
                return run;
            if (!x.command(setupFrame(b, here)))
                return run;
        } else {
            if (programFirst && !x.command(x.frame(kProgram)))
                return run;
            if (!x.command(setupFrame(b, here)) || !x.chunks(image, b, chunkCount))
                return run;
        }
        if (program && !programFirst && !x.command(x.frame(kProgram)))
            return run;

        Report verify = x.frame(kVerify);
        putLe32(&verify[5],
                here && quirk == Quirk::kAddressOutOfFlash ? 0xFFFFFC00u : image.address(b));
        if (options.protocol == HostProtocol::k1_1)
            putLe32(&verify[9], image.blockSize);
        else
            verify[9] = 0x01;
        Report answer{};
        if (!x.command(verify, &answer))
            return run;
        if (le32(&answer[5]) != image.checksum(b)) {
            x.fail("checksum");
            return run;
        }
        // With F inside the image its completion is not reported: four blocks give progress 0, 1,
        // 2, 3.
        if (k + 1 < order.size() || image.f >= image.n)
            run.progress.push_back(static_cast<int>(++count));
    }

    // Set before the closing exchange, so a failed information request or an unanswered finish
    // shows only in its own field.
    run.ok = true;
    if (!queryInfo(link, options.reportId, &info)) {
        run.finalInfoFailed = true;
        return run;
    }
    Report finish = x.frame(kFinish);
    // Groups as (v2 || lastIc): 0x11 is sent only by a 1.x run that is not for the last chip.
    finish[5] = v2 || options.lastIc ? 0x12 : 0x11;
    if (link.write(finish)) {
        Report in{};
        if (link.read(in)) {
            run.finishAnswered = true;
            run.finishAnswer = in;
        }
    }
    return run;
}

}  // namespace devsim::test
