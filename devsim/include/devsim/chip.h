// A simulated chip in update mode: a HID device with 65-byte reports that
// takes download commands and programs its own flash.
//
// It is written from the chip's side of the wire. Every write is checked as
// the bootloader would check it: the frame (0xA5, command, 0x5A, complement),
// the parameters of each command, the number of data chunks, the addresses
// and the order of the blocks. The checksum it reports is computed from the
// flash it actually wrote. Whatever a host gets wrong shows up as a missing
// answer or as a bad checksum at VERIFY, never as a good one.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "devsim/faults.h"
#include "hid/virtual_bus.h"

namespace devsim {

// Protocol words as the chips report them; any other word means the oldest
// protocol.
constexpr std::uint16_t kProtocol2_0 = 0x0235;
constexpr std::uint16_t kProtocol1_1 = 0x0101;
constexpr std::uint16_t kProtocol1_0 = 0x0100;

constexpr std::size_t kChipReportSize = 65;

struct ChipConfig {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t chipId = 0;
    std::uint16_t protocolWord = kProtocol2_0;
    std::uint16_t valueWord1 = 0x0001;  // 0xFFFF allowed (the host reads it as 0)
    std::uint16_t valueWord2 = 0x0000;
    std::uint16_t valueWord3 = 0x0000;
    std::uint8_t reportId = 0;  // first output value capability, and of every report
    std::uint32_t blockSize = 1024;
    std::uint32_t flashBase = 0;  // address of block 0
    std::uint32_t flashSize = 0;  // bytes; a multiple of blockSize
    bool allOk = false;           // a 2.0 chip answers FINISH with "ALLUpdateOK."
    std::vector<Fault> faults;
    std::chrono::microseconds reportLatency{0};
};

// A chip with the flash geometry of its development image (base address,
// the image's blocks plus 64 KiB); chips without one get 1 MiB from 0.
ChipConfig chipConfigFor(std::uint16_t vendorId, std::uint16_t productId, std::uint16_t chipId,
                         std::uint16_t protocolWord = kProtocol2_0);

// One write as the chip saw it.
struct Received {
    enum class Kind {
        kCommand,    // a well-formed frame of a command the chip knows
        kChunk,      // data (inside a block's data phase, or stray data outside it)
        kMalformed,  // 0xA5 .. 0x5A with a wrong complement, or an unknown command
    };
    Kind kind = Kind::kChunk;
    std::uint8_t command = 0;  // for kCommand
    std::array<std::uint8_t, kChipReportSize> report{};
};

class Chip : public kvtapp::hid::DeviceBehaviour {
public:
    explicit Chip(ChipConfig config);

    // What the bus needs to plug this chip.
    kvtapp::hid::VirtualDeviceSpec deviceSpec() const;

    bool onWrite(const std::uint8_t* data, std::size_t length, kvtapp::hid::DeviceIo& io) override;
    // A hung chip's host has given up waiting for its answer: the failing
    // exchange is over (see setFaultHandler).
    void onReadTimedOut(kvtapp::hid::DeviceIo& io) override;

    // Starts a new update-mode session (the chip was powered up again): block
    // order, pending data, the reboot and a hang are forgotten, faults that
    // already fired are gone for good; the flash stays.
    void beginSession();

    // At the first FINISH of a session the chip calls this handler (without
    // its lock), answers, and reboots: it asks the bus to unplug it
    // (DeviceIo::unplugSoon, which lets the host read the answer first).
    void setRebootHandler(std::function<void(Chip&)> handler);

    // Called (without the chip's lock) once a fault has fired and the host's
    // failing exchange is over: at once for a refused write, after the
    // answer for the others, when the host gives up waiting for a hung chip.
    // When it returns true the chip leaves the bus (DeviceIo::unplugSoon,
    // after the host has read its answer), as a device that is power-cycled.
    void setFaultHandler(std::function<bool(Chip&)> handler);

    void setFaults(std::vector<Fault> faults);
    void setValueWords(std::uint16_t valueWord1, std::uint16_t valueWord2);

    std::uint16_t chipId() const { return config_.chipId; }
    const ChipConfig& config() const { return config_; }

    // Thread-safe views for tests.
    std::vector<Received> received() const;
    std::vector<std::uint8_t> commandBytes() const;  // command byte of each kCommand
    std::optional<std::uint8_t> finishCode() const;  // byte 5 of the last FINISH
    bool rebooted() const;                           // FINISH seen in this session
    // The flash holds a whole image, so the chip boots its firmware rather
    // than its update mode: in the last download every block was verified
    // and the final block (held back, or the highest) went last. The next
    // download's first erase takes this away.
    bool imageComplete() const;
    // Flash bytes at [address, address + size); bytes outside the flash read 0xFF.
    std::vector<std::uint8_t> readFlash(std::uint32_t address, std::size_t size) const;
    // The flash from the lowest programmed block to the end of the highest,
    // over the chip's whole life; empty when nothing was programmed.
    std::vector<std::uint8_t> dumpImage() const;
    std::optional<std::uint32_t> lowestProgrammedAddress() const;

private:
    enum class Stage { kIdle, kData, kDataDone, kSetUp, kProgrammed };
    enum class Protocol { k2_0, k1_1, k1_0 };
    struct Outcome {
        bool accepted = true;
        std::optional<std::vector<std::uint8_t>> answer;
        bool unplug = false;
        bool reboot = false;
    };

    Protocol protocol() const;
    std::uint32_t chunksPerBlock() const { return config_.blockSize / 64; }
    std::optional<std::uint32_t> blockIndexOf(std::uint32_t address) const;
    bool blockInOrder(std::uint32_t block) const;
    void commitBlockOrder(std::uint32_t block);
    bool faultFires(FaultPoint point);
    void afterFault(kvtapp::hid::DeviceIo& io);
    bool isBlockStart(std::uint8_t command) const;
    std::vector<std::uint8_t> answerFrame(std::uint8_t command) const;

    void write(const std::uint8_t* report, Outcome& out);  // under mutex_
    Outcome handleCommand(const std::uint8_t* report);
    void handleChunk(const std::uint8_t* report);
    Outcome onInfo();
    Outcome onBegin(const std::uint8_t* p);
    Outcome onSetup(const std::uint8_t* p);
    Outcome onProgram(const std::uint8_t* p);
    Outcome onVerify(const std::uint8_t* p);
    Outcome onFinish(const std::uint8_t* p);
    void closeDataPhase();

    const ChipConfig config_;
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    std::vector<bool> faultFired_;
    std::function<void(Chip&)> rebootHandler_;
    std::function<bool(Chip&)> faultHandler_;
    bool faultNow_ = false;  // a fault fired in the write being handled
    std::uint16_t valueWord1_;
    std::uint16_t valueWord2_;

    std::vector<std::uint8_t> flash_;
    std::optional<std::uint32_t> lowestBlock_;  // programmed over the chip's life
    std::optional<std::uint32_t> highestBlock_;
    std::vector<Received> received_;
    std::optional<std::uint8_t> finishCode_;
    bool imageComplete_ = false;

    // The session (one plug).
    struct Session {
        Stage stage = Stage::kIdle;
        bool poisoned = false;  // something went wrong: the next VERIFY fails
        bool announcing = false;
        bool announced = false;  // 1.x: the opening setup was seen
        std::uint32_t address = 0;
        std::uint32_t expectedChecksum = 0;
        std::uint32_t chunks = 0;
        std::vector<std::uint8_t> data;
        std::uint32_t verified = 0;  // VERIFY commands answered: the block count of faults
        std::set<std::uint32_t> programmed;
        std::optional<std::uint32_t> lastBlock;
        std::optional<std::uint32_t> heldBack;  // the block skipped to be written last
        bool heldBackDone = false;
        bool hung = false;
        bool hangOver = false;  // the host gave up on the hung chip
        bool finished = false;
        bool clean = true;  // every VERIFY answered the true checksum of a good block
    } session_;
};

// What a chip holds after a run, for the programs that report it: "whole"
// (Chip::imageComplete), "untouched" (it received nothing but information
// queries) or "partial".
const char* flashState(const Chip& chip);

}  // namespace devsim
