// The three download protocols. Every block other than the final block F goes
// out in ascending order and F goes last; each block is programmed and then
// verified against the checksum stored in the image.
#include "manager/download.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "manager/image.h"
#include "manager/packet_link.h"
#include "manager/timing.h"
#include "manager/trace.h"

namespace kvtapp::manager {
namespace {

// Flashes one IC image into a device by exchanging fixed-size reports with it. updateIC compares
// the device's chip id with the image header, picks a protocol from the device's protocol word and
// runs a temporary Download. That object walks the blocks, taking each through setup, data,
// program and verify, and stops at the first step that fails. Command steps share one report
// buffer, which holds the request and then the reply, so each step clears it before filling it.
// Failures are traced as a negative position and reach the caller only as false.
void putLe32(Packet& p, std::size_t offset, std::uint32_t value) {
    // Lowest byte first, whatever the host's byte order: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        p[offset + i] = std::uint8_t(value >> (8 * i));
}

std::uint32_t getLe32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

void errorPosition(int position) {
    trace("Update Error Position : " + std::to_string(position));
}

// The enumerator values index the names array in run(), so both must keep the same order.
enum class Protocol { k2_0, k1_1, k1_0 };

// One IC's download: the header values bound once, the report buffer, the
// progress count.
class Download {
public:
    Download(hid::OsHandle handle, const std::vector<std::uint8_t>& work, bool lastIc,
             const ProgressFunction& progress, Protocol protocol, std::uint8_t reportId)
        : handle_(handle),
          work_(work.data()),
          header_(readHeader(work.data())),
          layout_(layoutOf(header_)),
          lastIc_(lastIc),
          progress_(progress),
          protocol_(protocol),
          reportId_(reportId) {}

    bool run() {
        static const char* const names[] = {"DownLoadFirmware2_0", "DownLoadFirmware1_1",
                                            "DownLoadFirmware1_0"};
        trace(names[int(protocol_)]);
        clear();
        progress_(0);
        sleepMs(1);
        if (protocol_ != Protocol::k2_0 && !openWithFinalBlock())
            return false;
        const std::uint32_t n = layout_.blockCount;
        const std::uint32_t f = layout_.finalBlock;
        int count = 0;
        // With 4 blocks and final block 1, i = 0, 2, 3 flash those blocks, i = 1 is skipped and
        // the extra pass i = 4 flashes block 1. Progress then reads 0, 1, 2, 3, as the final block
        // is not counted.
        for (std::uint32_t i = 0; i <= n; ++i) {
            if (i == f)
                continue;
            const std::uint32_t block = i == n ? f : i;
            if (!flashBlock(block))
                return false;
            if (i < n)
                progress_(++count);
        }
        finish();
        return true;
    }

private:
    // Removes the previous reply as well as the previous request, so no stale byte is sent as a
    // parameter or read as an answer.
    void clear() {
        std::memset(packet_, 0, kPacketSize);
        packet_[0] = reportId_;
    }
    // With a base of 0x8000 and blocks of 0x400 bytes, block 2 lies at 0x8800.
    std::uint32_t address(std::uint32_t block) const {
        return block * header_.blockSize + header_.baseAddress;
    }
    // The checksums follow the 64-byte header, 4 bytes per block in block order, so block 2's is
    // at offset 72.
    std::uint32_t checksum(std::uint32_t block) const {
        return getLe32(work_ + 64 + 4 * std::size_t(block));
    }
    bool command(std::uint8_t cmd) { return exchange(handle_, packet_, cmd) == Exchange::kOk; }

    bool blockBegin() {
        clear();
        packet_[5] = 0xAB;
        return command(CMD_BLOCK_BEGIN);
    }

    bool blockSetup(std::uint32_t block) {
        clear();
        putLe32(packet_, 5, address(block));
        switch (protocol_) {
            case Protocol::k2_0:
                putLe32(packet_, 9, checksum(block));
                break;
            // The block number takes one byte here and the block size two, low byte first: 0x0400
            // goes out as 00 04.
            case Protocol::k1_1:
                packet_[9] = std::uint8_t(block);
                packet_[10] = 0;
                packet_[11] = std::uint8_t(header_.blockSize);
                packet_[12] = std::uint8_t(header_.blockSize >> 8);
                break;
            case Protocol::k1_0:
                putLe32(packet_, 9, block);
                break;
        }
        return command(CMD_BLOCK_SETUP);
    }

    // The block's data as data reports, back to back, with no answer read.
    bool sendChunks(std::uint32_t block) {
        // Block data starts after the header and the whole checksum table. With 4 blocks of 0x400
        // bytes, block 2 starts at 64 + 16 + 2048 = 2128.
        const std::size_t start =
            64 + 4 * std::size_t(layout_.blockCount) + std::size_t(block) * header_.blockSize;
        // A buffer of its own, with the report id in byte 0 and 64 data bytes behind it, leaves
        // packet_ untouched.
        Packet chunk;
        chunk[0] = reportId_;
        for (std::uint32_t j = 0; j < layout_.chunksPerBlock; ++j) {
            std::memcpy(chunk + 1, work_ + start + 64 * std::size_t(j), 64);
            if (!sendPacket(handle_, chunk, "a data chunk"))
                return false;
        }
        return true;
    }

    bool blockProgram() {
        clear();
        return command(CMD_BLOCK_PROGRAM);
    }

    // -6 when the command cannot be written, -7 when the checksum the
    // device reports differs. A failed read leaves bytes 5-8 at 0.
    int blockVerify(std::uint32_t block) {
        clear();
        putLe32(packet_, 5, address(block));
        if (protocol_ == Protocol::k1_1)
            putLe32(packet_, 9, header_.blockSize);
        else
            packet_[9] = 0x01;
        // Only a failed write ends the step here. Any other outcome goes on to the comparison,
        // which decides from bytes 5-8.
        if (exchange(handle_, packet_, CMD_BLOCK_VERIFY) == Exchange::kWriteFailed)
            return -6;
        const std::uint32_t reported = getLe32(packet_ + 5);
        const std::uint32_t expected = checksum(block);
        if (reported != expected) {
            char line[96];
            std::snprintf(line, sizeof line, "CheckSum expected 0x%08x, device 0x%08x",
                          unsigned(expected), unsigned(reported));
            trace(line);
            trace("CheckSum error!");
            return -7;
        }
        return 0;
    }

    bool fail(int position) {
        errorPosition(position);
        return false;
    }

    // The 2.0 protocol sends the data before the block's address and checksum, while the older two
    // announce the block first. The positions name the step, not its place in the order, so -3 is
    // a data failure in both branches.
    bool flashBlock(std::uint32_t block) {
        if (protocol_ == Protocol::k2_0) {
            if (!blockBegin())
                return fail(-2);
            if (!sendChunks(block))
                return fail(-3);
            if (!blockSetup(block))
                return fail(-4);
        } else {
            if (!blockSetup(block))
                return fail(-4);
            if (!sendChunks(block))
                return fail(-3);
        }
        if (!blockProgram())
            return fail(-5);
        if (const int position = blockVerify(block); position != 0)
            return fail(position);
        return true;
    }

    // The older protocols announce the final block and send its data first,
    // without programming it; it is sent again and programmed last.
    bool openWithFinalBlock() {
        if (!blockSetup(layout_.finalBlock))
            return fail(-4);
        if (!sendChunks(layout_.finalBlock))
            return fail(-3);
        return true;
    }

    // After the last block nothing turns the result into a failure: the
    // image is flashed, and the chip may already be rebooting.
    void finish() {
        // Only the success of this query matters; its contents are not used. When it fails,
        // position -1 is traced, the finish command is not sent and run() still returns true.
        DeviceInfo info;
        if (!queryDeviceInfo(handle_, &info)) {
            errorPosition(-1);
            return;
        }
        clear();
        // 0x11 is sent only by the older protocols when more ICs follow.
        packet_[5] = protocol_ == Protocol::k2_0 || lastIc_ ? 0x12 : 0x11;
        if (!command(CMD_FINISH) || protocol_ != Protocol::k2_0)
            return;
        static const std::uint8_t finished[4] = {0x1E, 0x05, 0xE1, 0xFA};
        if (std::memcmp(packet_ + 5, finished, 4) == 0)
            return;
        // Compares exactly the 12 characters in bytes 9-20, without a terminator. On a match
        // before the last IC, the finish command is sent once more and its result is ignored.
        if (std::memcmp(packet_ + 9, "ALLUpdateOK.", 12) == 0 && !lastIc_) {
            errorPosition(1);
            clear();
            packet_[5] = 0x12;
            command(CMD_FINISH);
        }
    }

    const hid::OsHandle handle_;
    // Borrowed, like progress_: the caller's buffer and function must outlive this object, which
    // updateIC ensures by using it within one expression.
    const std::uint8_t* const work_;
    // Must stay declared before layout_, which is computed from it, because members are
    // initialised in declaration order.
    const IcImageHeader header_;
    const BlockLayout layout_;
    const bool lastIc_;
    const ProgressFunction& progress_;
    const Protocol protocol_;
    const std::uint8_t reportId_;
    Packet packet_{};
};

}  // namespace

bool updateIC(hid_device* device, const std::vector<std::uint8_t>& workBuffer, bool lastIc,
              const ProgressFunction& progress) {
    if (device == nullptr)
        return false;
    const hid::OsHandle handle = osHandleOf(device);
    const std::uint8_t reportId = getOutputReportId(handle);
    DeviceInfo info;  // all words 0 when the query fails
    if (!queryDeviceInfo(handle, &info)) {
        errorPosition(-1);
        info = DeviceInfo{};
    }
    // After a failed query the device's id is 0, so an image with a nonzero chip id stops here,
    // with -9 traced after -1.
    if (readHeader(workBuffer.data()).chipId != info.chipId) {
        errorPosition(-9);
        return false;
    }
    // Any protocol word other than the two tested below selects 1.0.
    Protocol protocol = Protocol::k1_0;
    if (info.protocolWord == 0x0235)
        protocol = Protocol::k2_0;
    else if (info.protocolWord == 0x0101)
        protocol = Protocol::k1_1;
    return Download(handle, workBuffer, lastIc, progress, protocol, reportId).run();
}

}  // namespace kvtapp::manager
