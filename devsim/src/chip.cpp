/*
 * Simulates a chip's update-mode bootloader over fixed-size HID reports, taking a firmware
 * download block by block into a simulated flash. Reports enter at onWrite, which lets write sort
 * them into data, commands and bad frames under the lock, then delivers answers, reboots and
 * unplugs once the lock is released. A block passes through data, setup, program and verify stages
 * in an order set by the protocol version, and a wrong step poisons it until VERIFY. Faults armed
 * beforehand make chosen steps fail. Flash and the report log outlive a session, which
 * beginSession starts afresh.
 */
#include "devsim/chip.h"

#include <algorithm>
#include <cstring>

#include "tervane/firmware/dev_chips.h"
#include "tervane/hid_name.h"

namespace devsim {
namespace {

constexpr std::uint8_t kCmdInfo = 0xE1;
constexpr std::uint8_t kCmdBegin = 0xE2;
constexpr std::uint8_t kCmdSetup = 0xE3;
constexpr std::uint8_t kCmdProgram = 0xE4;
constexpr std::uint8_t kCmdVerify = 0xE5;
constexpr std::uint8_t kCmdFinish = 0xE6;
constexpr std::uint8_t kStatusOk = 0x00;
constexpr std::uint8_t kStatusRejected = 0xEE;

// Flash kept beyond the blocks listed for a known chip, so addresses just past its last block
// still count as flash.
constexpr std::uint32_t kFlashMargin = 64 * 1024;
constexpr std::uint32_t kDefaultFlashSize = 1024 * 1024;

// The top byte is made unsigned before its shift, since as an int a value of 0x80 or more would
// run into the sign bit. Bytes 00 08 00 08 give 0x08000800.
std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void putLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void putBe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// Parameter bytes that a command does not use must be zero; a host that
// leaves an earlier answer in its buffer gets caught here.
bool zeroFrom(const std::uint8_t* report, std::size_t from) {
    return std::all_of(report + from, report + kChipReportSize,
                       [](std::uint8_t b) { return b == 0; });
}

// Byte 0 is the report id, so the frame marks start at byte 1. The command is sent twice, the
// second time inverted: 0xE1 needs 0x1E in byte 4.
bool isFrame(const std::uint8_t* r) {
    return r[1] == 0xA5 && r[3] == 0x5A && (r[2] ^ 0xFF) == r[4];
}

// Relies on the command values being contiguous.
bool isKnownCommand(std::uint8_t command) {
    return command >= kCmdInfo && command <= kCmdFinish;
}

// Wraps modulo 2^32. Erased bytes count too: 1024 bytes of 0xFF add up to 261120.
std::uint32_t sum32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < size; ++i)
        sum += data[i];
    return sum;
}

}  // namespace

ChipConfig chipConfigFor(std::uint16_t vendorId, std::uint16_t productId, std::uint16_t chipId,
                         std::uint16_t protocolWord) {
    ChipConfig config;
    config.vendorId = vendorId;
    config.productId = productId;
    config.chipId = chipId;
    config.protocolWord = protocolWord;
    // A chip missing from the table still gets a flash, 1 MiB from address 0, and keeps the block
    // size ChipConfig starts with.
    if (const auto* dev = tervane::firmware::findDevChip(chipId)) {
        config.blockSize = tervane::firmware::kDevBlockSize;
        config.flashBase = dev->baseAddress;
        config.flashSize = dev->blockCount * tervane::firmware::kDevBlockSize + kFlashMargin;
    } else {
        config.flashBase = 0;
        config.flashSize = kDefaultFlashSize;
    }
    return config;
}

// The other members are built from config_, so it must stay declared ahead of them. beginSession
// then sizes the block buffer that the chunk and checksum code relies on.
Chip::Chip(ChipConfig config)
    : config_(std::move(config)),
      faults_(config_.faults),
      faultFired_(faults_.size(), false),
      valueWord1_(config_.valueWord1),
      valueWord2_(config_.valueWord2),
      flash_(config_.flashSize, 0xFF) {
    beginSession();
}

kvtapp::hid::VirtualDeviceSpec Chip::deviceSpec() const {
    kvtapp::hid::VirtualDeviceSpec spec;
    spec.vendorId = config_.vendorId;
    spec.productId = config_.productId;
    spec.usagePage = 0xFF00;  // vendor-defined, as update-mode interfaces are
    spec.usage = 0x0001;
    spec.inputReportLength = kChipReportSize;
    spec.outputReportLength = kChipReportSize;
    spec.hasOutputValueCap = true;
    spec.outputValueCapReportId = config_.reportId;
    spec.manufacturer = L"Tervane";
    spec.product = L"Update mode ";
    spec.serialNumber = tervane::kSimulatedSerialPrefix;
    // Four hex digits, highest first: chip id 0x1A2B appends 1A2B to both the product name and the
    // serial number.
    for (int shift = 12; shift >= 0; shift -= 4) {
        spec.product += L"0123456789ABCDEF"[(config_.chipId >> shift) & 0xF];
        spec.serialNumber += L"0123456789ABCDEF"[(config_.chipId >> shift) & 0xF];
    }
    spec.reportLatency = config_.reportLatency;
    return spec;
}

// Puts the protocol back to idle. Flash, the report log, the finish code and the range of
// programmed blocks carry over from one session to the next.
void Chip::beginSession() {
    std::lock_guard lock(mutex_);
    // A power cycle clears what went wrong: a fault shows once per life of
    // the scenario, so the repeated update can go through.
    std::vector<Fault> armed;
    for (std::size_t i = 0; i < faults_.size(); ++i) {
        if (!faultFired_[i])
            armed.push_back(faults_[i]);
    }
    faults_ = std::move(armed);
    faultFired_.assign(faults_.size(), false);
    session_ = Session{};
    session_.data.assign(config_.blockSize, 0xFF);
}

void Chip::setRebootHandler(std::function<void(Chip&)> handler) {
    std::lock_guard lock(mutex_);
    rebootHandler_ = std::move(handler);
}

void Chip::setFaultHandler(std::function<bool(Chip&)> handler) {
    std::lock_guard lock(mutex_);
    faultHandler_ = std::move(handler);
}

// Replaces the whole list and arms all of it, whatever had fired before.
void Chip::setFaults(std::vector<Fault> faults) {
    std::lock_guard lock(mutex_);
    faults_ = std::move(faults);
    faultFired_.assign(faults_.size(), false);
}

// onInfo answers with these copies; the values in config_ stay as they were at construction.
void Chip::setValueWords(std::uint16_t valueWord1, std::uint16_t valueWord2) {
    std::lock_guard lock(mutex_);
    valueWord1_ = valueWord1;
    valueWord2_ = valueWord2;
}

// Any word other than the two tested here counts as protocol 1.0.
Chip::Protocol Chip::protocol() const {
    if (config_.protocolWord == kProtocol2_0)
        return Protocol::k2_0;
    if (config_.protocolWord == kProtocol1_1)
        return Protocol::k1_1;
    return Protocol::k1_0;
}

// Gives a number only for an address on a block boundary whose whole block fits in the flash. With
// base 0x08000000 and 1024-byte blocks, 0x08000800 is block 2 and 0x08000801 is none. The lower
// bound comes first because the unsigned subtraction would wrap.
std::optional<std::uint32_t> Chip::blockIndexOf(std::uint32_t address) const {
    if (address < config_.flashBase)
        return std::nullopt;
    // Held in 64 bits so that adding the block size cannot wrap.
    const std::uint64_t offset = address - config_.flashBase;
    if (offset % config_.blockSize != 0 || offset + config_.blockSize > flash_.size())
        return std::nullopt;
    return static_cast<std::uint32_t>(offset / config_.blockSize);
}

// The bootloader writes blocks in ascending order, one block may be held back
// and written last (it holds what makes the firmware bootable, so a broken
// download never boots). Anything else is a host out of step.
bool Chip::blockInOrder(std::uint32_t block) const {
    // Takes 0, 1, 3, 4, 2: the jump from 1 to 3 marks 2 as held back, and writing 2 then ends the
    // download, after which no block is taken. A second gap is refused. heldBack is tested for
    // presence, so a held-back block 0 counts.
    const Session& s = session_;
    if (s.programmed.count(block) || s.heldBackDone)
        return false;
    if (!s.lastBlock)
        return block <= 1;  // block 0, or block 1 with block 0 held back
    if (block == *s.lastBlock + 1)
        return true;
    if (!s.heldBack && block == *s.lastBlock + 2)
        return true;
    return s.heldBack && block == *s.heldBack;
}

// Records a block that blockInOrder has already passed; the order is not checked again here.
void Chip::commitBlockOrder(std::uint32_t block) {
    Session& s = session_;
    if (!s.lastBlock) {
        if (block == 1)
            s.heldBack = 0;
    } else if (s.heldBack && block == *s.heldBack) {
        s.heldBackDone = true;
    } else if (!s.heldBack && block == *s.lastBlock + 2) {
        s.heldBack = *s.lastBlock + 1;
    }
    s.programmed.insert(block);
    // lastBlock keeps pointing at the end of the ascending run; the held-back block lies below it.
    if (!s.heldBackDone)
        s.lastBlock = block;
    // The range is not part of the session, so it also covers blocks programmed in earlier ones.
    if (!lowestBlock_ || block < *lowestBlock_)
        lowestBlock_ = block;
    if (!highestBlock_ || block > *highestBlock_)
        highestBlock_ = block;
}

// Marks the first matching fault as fired, so call it only where the failure is then acted out. In
// the default case a fault's block is compared with the number of VERIFYs answered this session,
// failed ones included: kProgram with block 2 strikes at the first PROGRAM after two VERIFYs.
// Without a block it strikes at the first chance.
bool Chip::faultFires(FaultPoint point) {
    for (std::size_t i = 0; i < faults_.size(); ++i) {
        const Fault& f = faults_[i];
        if (f.point != point)
            continue;
        bool fires = false;
        switch (point) {
            case FaultPoint::kNoInfo:  // every request, until the power cycle
                fires = !f.block || session_.verified >= *f.block;
                break;
            case FaultPoint::kFinish:
                fires = true;
                break;
            default:
                fires = !faultFired_[i] && (!f.block || *f.block == session_.verified);
        }
        if (fires) {
            faultFired_[i] = true;
            // Tells onWrite, which clears it before each exchange, to run the fault handler.
            faultNow_ = true;
            return true;
        }
    }
    return false;
}

// The handler is copied under the lock but called without it: it receives the chip, and a locking
// method such as dumpImage would deadlock if mutex_ were still held. When it returns true, the
// device leaves the bus.
void Chip::afterFault(kvtapp::hid::DeviceIo& io) {
    std::function<bool(Chip&)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = faultHandler_;
    }
    if (handler && handler(*this))
        io.unplugSoon();
}

// Only a hung chip reacts to a read timeout, and only to the first one, so the fault handler runs
// once per hang.
void Chip::onReadTimedOut(kvtapp::hid::DeviceIo& io) {
    {
        std::lock_guard lock(mutex_);
        if (!session_.hung || session_.hangOver)
            return;
        session_.hangOver = true;
    }
    afterFault(io);
}

// Protocol 2.0 opens a block with BEGIN and gets the address after the data; the older ones open
// it with SETUP, which brings the address first.
bool Chip::isBlockStart(std::uint8_t command) const {
    return protocol() == Protocol::k2_0 ? command == kCmdBegin : command == kCmdSetup;
}

// Bytes from 5 on are left zero for the caller to fill. The header has the same shape that isFrame
// accepts: 0xE5 is paired with 0x1A.
std::vector<std::uint8_t> Chip::answerFrame(std::uint8_t command) const {
    std::vector<std::uint8_t> a(kChipReportSize, 0);
    a[0] = config_.reportId;
    a[1] = 0xA5;
    a[2] = command;
    a[3] = 0x5A;
    a[4] = command ^ 0xFF;
    return a;
}

bool Chip::onWrite(const std::uint8_t* data, std::size_t length, kvtapp::hid::DeviceIo& io) {
    // The HID stack refuses reports of another size or id before the chip
    // sees them.
    if (length != kChipReportSize || data[0] != config_.reportId)
        return false;

    Outcome out;
    std::function<void(Chip&)> reboot;
    bool faulted = false;
    {
        // Only the state change happens under the lock, because the handlers called further down
        // may call back into the chip.
        std::lock_guard lock(mutex_);
        faultNow_ = false;
        write(data, out);
        // A hung chip's failing exchange ends when the host gives up.
        faulted = faultNow_ && !session_.hung;
        if (out.reboot)
            reboot = rebootHandler_;
    }
    // The owner's part of a reboot (the flash dump) comes first: the bus
    // gives the host a bounded time to read the answer once unplugSoon is
    // asked, and the dump must not eat into it.
    if (reboot)
        reboot(*this);
    if (out.answer)
        io.queueInput(std::move(*out.answer));
    // A rebooting chip leaves the bus once the host has read its answer.
    if (out.unplug || out.reboot)
        io.unplugSoon();
    // A fault such as the false checksum still produces an answer, which is queued before the
    // handler may ask for the unplug.
    if (faulted)
        afterFault(io);
    return out.accepted;
}

// While a block waits for data, anything but a complete frame with a known command counts as data,
// even a broken frame. Outside that phase the same report spoils the block.
void Chip::write(const std::uint8_t* data, Outcome& out) {
    Received rec;
    std::copy(data, data + kChipReportSize, rec.report.begin());
    const bool command = isFrame(data) && isKnownCommand(data[2]);
    const bool dataPhase = session_.stage == Stage::kData;

    if (session_.hung) {
        received_.push_back(rec);
        return;  // takes the report, never answers
    }
    if (dataPhase && !command) {
        rec.kind = Received::Kind::kChunk;
        // Tried only at the first chunk of a block. The report is refused before it is logged or
        // stored, so the buffer is untouched for a resend.
        if (session_.chunks == 0 && faultFires(FaultPoint::kChunk)) {
            out.accepted = false;
            return;
        }
        received_.push_back(rec);
        handleChunk(data);
    } else if (command) {
        rec.kind = Received::Kind::kCommand;
        rec.command = data[2];
        // Unplug and hang strike before the command is handled: it is logged, but it changes no
        // block state and gets no answer. Testing for a block start first keeps other commands
        // from using up the fault.
        if (isBlockStart(data[2]) && faultFires(FaultPoint::kUnplug)) {
            received_.push_back(rec);
            out.unplug = true;
        } else if (isBlockStart(data[2]) && faultFires(FaultPoint::kHang)) {
            received_.push_back(rec);
            session_.hung = true;
        } else {
            out = handleCommand(data);
            if (out.accepted)  // a refused write never reached the chip
                received_.push_back(rec);
        }
    } else if (isFrame(data) || (data[1] == 0xA5 && data[3] == 0x5A)) {
        // A frame the chip cannot take: no answer, and the block it
        // belongs to is spoilt.
        rec.kind = Received::Kind::kMalformed;
        received_.push_back(rec);
        session_.poisoned = true;
    } else {
        // Data with no block set up to take it.
        rec.kind = Received::Kind::kChunk;
        received_.push_back(rec);
        session_.poisoned = true;
    }
}

// The payload follows the id byte, 64 bytes a report, so the fourth chunk fills bytes 192 to 255.
// Leaving kData on the last chunk stops further reports from being copied past the block.
void Chip::handleChunk(const std::uint8_t* report) {
    Session& s = session_;
    std::memcpy(s.data.data() + s.chunks * 64, report + 1, 64);
    if (++s.chunks == chunksPerBlock())
        s.stage = Stage::kDataDone;
}

void Chip::closeDataPhase() {
    Session& s = session_;
    if (s.stage == Stage::kData) {  // a command came before the last chunk
        s.poisoned = true;
        s.stage = Stage::kDataDone;
    }
}

Chip::Outcome Chip::handleCommand(const std::uint8_t* r) {
    const std::uint8_t command = r[2];
    // INFO alone may come in the middle of a block's data without spoiling it.
    if (command != kCmdInfo)
        closeDataPhase();
    switch (command) {
        case kCmdInfo:
            return onInfo();
        case kCmdBegin:
            return onBegin(r);
        case kCmdSetup:
            return onSetup(r);
        case kCmdProgram:
            return onProgram(r);
        case kCmdVerify:
            return onVerify(r);
        default:
            return onFinish(r);
    }
}

Chip::Outcome Chip::onInfo() {
    Outcome out;
    if (faultFires(FaultPoint::kNoInfo)) {
        out.accepted = false;
        return out;
    }
    // Words in this answer go high byte first, unlike the little-endian numbers in SETUP and
    // VERIFY: chip id 0x1234 is sent as 12 34.
    auto a = answerFrame(kCmdInfo);
    putBe16(&a[5], config_.chipId);
    putBe16(&a[7], valueWord1_);
    putBe16(&a[9], valueWord2_);
    putBe16(&a[11], config_.valueWord3);
    putBe16(&a[13], config_.protocolWord);
    out.answer = std::move(a);
    return out;
}

Chip::Outcome Chip::onBegin(const std::uint8_t* r) {
    Outcome out;
    if (faultFires(FaultPoint::kBegin)) {
        out.accepted = false;
        return out;
    }
    Session& s = session_;
    auto a = answerFrame(kCmdBegin);
    if (protocol() != Protocol::k2_0) {
        // Not a command of the older bootloaders.
        s.poisoned = true;
        a[5] = kStatusRejected;
        out.answer = std::move(a);
        return out;
    }
    // The stage is idle only in a new session or after a VERIFY, so a block cannot start before
    // the last one was closed.
    if (s.stage != Stage::kIdle || r[5] != 0xAB || !zeroFrom(r, 6))
        s.poisoned = true;
    // Data is expected even after a rejection, so the chunks that follow still belong to this
    // block, and PROGRAM refuses it because of the poison.
    s.stage = Stage::kData;
    s.chunks = 0;
    std::fill(s.data.begin(), s.data.end(), 0xFF);
    a[5] = s.poisoned ? kStatusRejected : kStatusOk;
    out.answer = std::move(a);
    return out;
}

Chip::Outcome Chip::onSetup(const std::uint8_t* r) {
    Outcome out;
    if (faultFires(FaultPoint::kSetup)) {
        out.accepted = false;
        return out;
    }
    Session& s = session_;
    const std::uint32_t address = le32(r + 5);
    const auto block = blockIndexOf(address);
    // Each case below tests ok first, which keeps *block from being read when the address has no
    // block.
    bool ok = block.has_value();

    switch (protocol()) {
        // SETUP follows the data here and brings the checksum that onProgram compares with the
        // buffer.
        case Protocol::k2_0:
            ok = ok && s.stage == Stage::kDataDone && zeroFrom(r, 13);
            s.expectedChecksum = le32(r + 9);
            break;
        // Only the low byte of the block number is sent, so block 300 arrives as 44. The block
        // size is likewise cut to 16 bits.
        case Protocol::k1_1:
            ok = ok && r[9] == (*block & 0xFF) && r[10] == 0 &&
                 std::uint32_t(r[11] | r[12] << 8) == (config_.blockSize & 0xFFFF) &&
                 zeroFrom(r, 13);
            break;
        case Protocol::k1_0:
            ok = ok && le32(r + 9) == *block && zeroFrom(r, 13);
            break;
    }

    if (protocol() == Protocol::k2_0) {
        s.stage = Stage::kSetUp;
    } else {
        // The older bootloaders open a download with the setup and data of
        // the block to be written last, which they keep but do not program.
        // After that a new setup is only good once the previous block was
        // verified.
        const bool firstSetup = !s.announced;
        // An announcement cut short also ends in kDataDone, but closeDataPhase has poisoned it by
        // then.
        const bool afterAnnouncement = s.announcing && s.stage == Stage::kDataDone;
        if (!firstSetup && !afterAnnouncement && s.stage != Stage::kIdle)
            s.poisoned = true;
        s.announcing = firstSetup;
        s.announced = true;
        s.stage = Stage::kData;
        s.chunks = 0;
        std::fill(s.data.begin(), s.data.end(), 0xFF);
    }
    s.address = address;
    // An announced block is neither checked for order nor erased. Protocol 2.0 never announces, so
    // its setups all pass through here.
    if (!s.announcing) {
        ok = ok && blockInOrder(*block);
        if (ok && !s.poisoned) {  // erase before program
            std::fill_n(flash_.begin() + (address - config_.flashBase), config_.blockSize, 0xFF);
            // From the erase on, the flash no longer holds a whole image, whatever an earlier
            // download left.
            imageComplete_ = false;
        }
    }
    if (!ok)
        s.poisoned = true;
    auto a = answerFrame(kCmdSetup);
    // Speaks only for this command's own fields and the block order. Poison from an earlier step
    // is not reported here but makes PROGRAM refuse.
    a[5] = ok ? kStatusOk : kStatusRejected;
    out.answer = std::move(a);
    return out;
}

Chip::Outcome Chip::onProgram(const std::uint8_t* r) {
    Outcome out;
    if (faultFires(FaultPoint::kProgram)) {
        out.accepted = false;
        return out;
    }
    Session& s = session_;
    // The step just before PROGRAM differs: SETUP in 2.0, the last data chunk in the older
    // protocols.
    const Stage ready = protocol() == Protocol::k2_0 ? Stage::kSetUp : Stage::kDataDone;
    bool ok = s.stage == ready && !s.announcing && !s.poisoned && zeroFrom(r, 5);
    const auto block = blockIndexOf(s.address);
    ok = ok && block.has_value();
    // Compared before the copy, so a block with a wrong sum leaves the erased bytes in place.
    if (ok && protocol() == Protocol::k2_0)
        ok = sum32(s.data.data(), s.data.size()) == s.expectedChecksum;
    if (ok) {
        std::copy(s.data.begin(), s.data.end(), flash_.begin() + (s.address - config_.flashBase));
        commitBlockOrder(*block);
        s.stage = Stage::kProgrammed;
    } else {
        s.poisoned = true;
    }
    auto a = answerFrame(kCmdProgram);
    a[5] = ok ? kStatusOk : kStatusRejected;
    out.answer = std::move(a);
    return out;
}

Chip::Outcome Chip::onVerify(const std::uint8_t* r) {
    Outcome out;
    if (faultFires(FaultPoint::kVerifyWrite)) {
        out.accepted = false;
        return out;
    }
    Session& s = session_;
    const std::uint32_t address = le32(r + 5);
    // Protocol 1.1 sends the block size where the others send a single 0x01.
    bool ok = protocol() == Protocol::k1_1 ? le32(r + 9) == config_.blockSize && zeroFrom(r, 13)
                                           : r[9] == 0x01 && zeroFrom(r, 10);
    ok = ok && !s.poisoned && s.stage == Stage::kProgrammed && address == s.address;
    std::uint32_t checksum = 0;
    // Summed from flash, not from the receive buffer. An address with no block leaves 0, which the
    // failure path turns into 0xFFFFFFFF.
    if (blockIndexOf(address)) {
        const std::size_t at = address - config_.flashBase;
        checksum = sum32(flash_.data() + at, config_.blockSize);
    }
    // Asked only once the checks have passed, so a VERIFY that fails anyway does not use up the
    // fault.
    const bool lie = ok && faultFires(FaultPoint::kChecksum);
    // The answer has no status byte, so failure shows as a sum that cannot match: 261120
    // (0x0003FC00) goes out as 0xFFFC03FF.
    if (!ok)
        checksum = ~checksum;
    else if (lie)
        checksum += 1;
    // Nothing sets this back within a session, so one bad VERIFY keeps the session from marking
    // the image complete.
    if (!ok || lie)
        s.clean = false;
    // The block held back is the last one a download writes: with it
    // verified, the whole image is in.
    if (ok && s.clean && s.heldBackDone && blockIndexOf(address) == s.heldBack)
        imageComplete_ = true;
    auto a = answerFrame(kCmdVerify);
    putLe32(&a[5], checksum);
    out.answer = std::move(a);

    // Done after a failed VERIFY as well; within a session this is the only way out of a poisoned
    // block.
    s.stage = Stage::kIdle;
    s.poisoned = false;
    s.announcing = false;
    ++s.verified;
    return out;
}

Chip::Outcome Chip::onFinish(const std::uint8_t* r) {
    Outcome out;
    Session& s = session_;
    finishCode_ = r[5];
    // Without a block held back the host's FINISH tells where the image
    // ends: the highest block, verified like every other.
    if (!s.heldBack && s.clean && !s.programmed.empty() && s.stage == Stage::kIdle)
        imageComplete_ = true;
    // Only the first FINISH of a session asks for the reboot.
    out.reboot = !s.finished;
    s.finished = true;
    // This fault costs the host only the answer; the reboot and the image state are settled above.
    if (faultFires(FaultPoint::kFinish))
        return out;
    auto a = answerFrame(kCmdFinish);
    // The text is 12 characters at byte 9, copied without its terminator, with bytes 5 to 8 left
    // zero. The other result goes low byte first from byte 5: 1E 05 E1 FA.
    if (protocol() == Protocol::k2_0) {
        if (config_.allOk)
            std::memcpy(&a[9], "ALLUpdateOK.", 12);
        else
            putLe32(&a[5], 0xFAE1051E);
    } else {
        a[5] = kStatusOk;
    }
    out.answer = std::move(a);
    return out;
}

// A copy taken under the lock. Reports turned away by a fault, or for their size or id, are
// missing from it.
std::vector<Received> Chip::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::uint8_t> Chip::commandBytes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> bytes;
    for (const auto& r : received_) {
        if (r.kind == Received::Kind::kCommand)
            bytes.push_back(r.command);
    }
    return bytes;
}

std::optional<std::uint8_t> Chip::finishCode() const {
    std::lock_guard lock(mutex_);
    return finishCode_;
}

// True from the first FINISH until beginSession clears the session.
bool Chip::rebooted() const {
    std::lock_guard lock(mutex_);
    return session_.finished;
}

bool Chip::imageComplete() const {
    std::lock_guard lock(mutex_);
    return imageComplete_;
}

// Addresses outside the flash read as 0xFF, like erased cells. The 64-bit sum keeps a range near
// 0xFFFFFFFF from wrapping round to low addresses.
std::vector<std::uint8_t> Chip::readFlash(std::uint32_t address, std::size_t size) const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> out(size, 0xFF);
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint64_t a = std::uint64_t{address} + i;
        if (a >= config_.flashBase && a - config_.flashBase < flash_.size())
            out[i] = flash_[a - config_.flashBase];
    }
    return out;
}

// Spans the lowest to the highest block ever programmed, gaps included: blocks 0 and 4 of 1024
// bytes give 5120 bytes. highestBlock_ is set together with lowestBlock_, so one check covers
// both.
std::vector<std::uint8_t> Chip::dumpImage() const {
    std::lock_guard lock(mutex_);
    if (!lowestBlock_)
        return {};
    const auto begin = flash_.begin() + std::size_t{*lowestBlock_} * config_.blockSize;
    const auto end = flash_.begin() + std::size_t{*highestBlock_ + 1} * config_.blockSize;
    return {begin, end};
}

std::optional<std::uint32_t> Chip::lowestProgrammedAddress() const {
    std::lock_guard lock(mutex_);
    if (!lowestBlock_)
        return std::nullopt;
    return config_.flashBase + *lowestBlock_ * config_.blockSize;
}

// Judged by the log, not by flash contents: INFO requests alone leave it untouched, while any
// other logged report, even a malformed one, makes it partial. The two calls lock separately, so
// this is no single snapshot of a chip still in use.
const char* flashState(const Chip& chip) {
    if (chip.imageComplete())
        return "whole";
    for (const Received& r : chip.received())
        if (r.kind != Received::Kind::kCommand || r.command != kCmdInfo)
            return "partial";
    return "untouched";
}

}  // namespace devsim
