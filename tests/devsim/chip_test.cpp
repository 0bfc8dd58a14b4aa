// A simulated chip driven directly (no bus) by the test's scripted host.
#include <gtest/gtest.h>

#include <cstring>

#include "devsim/chip.h"
#include "fake_io.h"
#include "tervane/firmware/dev_images.h"
#include "test_host.h"

namespace devsim::test {
namespace {

// The word a chip reports in its device information, for the protocol the host will speak. Tests
// derive both from one value so that host and chip agree; the mismatch test passes its own word
// instead.
std::uint16_t wordFor(HostProtocol p) {
    return p == HostProtocol::k2_0   ? kProtocol2_0
           : p == HostProtocol::k1_1 ? kProtocol1_1
                                     : kProtocol1_0;
}

const char* name(HostProtocol p) {
    return p == HostProtocol::k2_0 ? "2.0" : p == HostProtocol::k1_1 ? "1.1" : "1.0";
}

// An image, a chip and a link that belong together, for one case. Members are built in the order
// declared below, whatever the order of the initialiser list: view needs image, and link needs
// chip, so keep both pairs in this order.
struct Bench {
    Bench(std::uint16_t chipId, std::uint16_t protocolWord)
        : image(tervane::firmware::makeDevImage(chipId)),
          view(image),
          chip(chipConfigFor(0x0351, 0x0001, chipId, protocolWord)),
          link(chip) {}
    HostRun flash(HostOptions options) { return flashImage(link, view, options); }

    std::vector<std::uint8_t> image;
    ImageView view;
    Chip chip;
    DirectLink link;
};

// Looks at the flash in three ways: each block at the address the image gives it, the chip's own
// dump as one piece, and the lowest programmed address, which shows that nothing was written below
// the image. An ASSERT that fails here ends only this helper.
void expectFlashHoldsImage(const Chip& chip, const ImageView& view) {
    for (std::uint32_t b = 0; b < view.n; ++b) {
        const auto flash = chip.readFlash(view.address(b), view.blockSize);
        ASSERT_EQ(std::memcmp(flash.data(), view.blockData(b), view.blockSize), 0) << "block " << b;
    }
    const auto dump = chip.dumpImage();
    ASSERT_EQ(dump.size(), std::size_t{view.dataSize});
    EXPECT_EQ(std::memcmp(dump.data(), view.blockData(0), view.dataSize), 0);
    EXPECT_EQ(chip.lowestProgrammedAddress(), view.base);
}

// Runs the same download in each protocol with a chip that is not the last. That position
// separates the finish codes: 1.1 and 1.0 then end with 0x11, 2.0 with 0x12.
TEST(ChipFlash, EachProtocolLeavesTheImageInFlash) {
    for (auto protocol : {HostProtocol::k2_0, HostProtocol::k1_1, HostProtocol::k1_0}) {
        SCOPED_TRACE(name(protocol));
        Bench bench(0x03B0, wordFor(protocol));
        HostOptions options;
        options.protocol = protocol;
        options.lastIc = false;
        const HostRun run = bench.flash(options);
        ASSERT_TRUE(run.ok) << run.failure << " at " << run.step;
        EXPECT_EQ(run.progress.size(), bench.view.n);  // 0 .. N-1
        EXPECT_EQ(run.progress.back(), int(bench.view.n) - 1);
        expectFlashHoldsImage(bench.chip, bench.view);

        // FINISH: the code is recorded, the answer given, then the chip reboots.
        ASSERT_TRUE(run.finishAnswered);
        EXPECT_EQ(bench.chip.finishCode(), protocol == HostProtocol::k2_0 ? 0x12 : 0x11);
        EXPECT_TRUE(bench.chip.rebooted());
        EXPECT_TRUE(bench.link.io.unplugRequested);
        if (protocol == HostProtocol::k2_0) {
            const std::uint8_t magic[4] = {0x1E, 0x05, 0xE1, 0xFA};
            EXPECT_EQ(std::memcmp(&run.finishAnswer[5], magic, 4), 0);
        }
    }
}

// What makes the chip boot its firmware after a power cycle: every block of a
// download verified, the block held back last. A fault that fired is gone
// after the power cycle; the next download's first erase takes the whole
// image away.
TEST(ChipFlash, WholeImageOnlyWhenEveryBlockWentInAndTheFinalBlockLast) {
    // Three sessions on one chip: a failure at the very last block, a full download, then a
    // failure at block 0. The chip object carries over between them, so its verdict must be right
    // after each.
    Bench bench(0x0064, kProtocol2_0);
    EXPECT_FALSE(bench.chip.imageComplete());
    // The final block goes last, after N - 1 verified blocks.
    bench.chip.setFaults({Fault{FaultPoint::kChecksum, bench.view.n - 1}});
    HostRun run = bench.flash({});
    EXPECT_EQ(run.failure, "checksum");
    EXPECT_FALSE(bench.chip.imageComplete());

    // beginSession stands for the power cycle. The faults are not set again, and the next run
    // passes, which shows that the one that fired is gone.
    bench.chip.beginSession();
    bench.link.io = FakeIo{};
    run = bench.flash({});
    ASSERT_TRUE(run.ok) << run.failure << " at " << run.step;
    EXPECT_TRUE(bench.chip.imageComplete());

    bench.chip.beginSession();
    // The successful run left unplugRequested set in the old io, so the link gets a fresh one.
    bench.link.io = FakeIo{};
    HostOptions options;
    options.quirk = Quirk::kSkipProgram;
    // Stopping at the first block is the hardest case: the chip held a whole image a moment ago,
    // and one erase must be enough to void it.
    options.quirkStep = 0;
    EXPECT_FALSE(bench.flash(options).ok);
    EXPECT_FALSE(bench.chip.imageComplete());
}

TEST(ChipFlash, AllOkChipAnswersFinishWithText) {
    ChipConfig config = chipConfigFor(0x2F24, 0x0001, 0x0064);
    config.allOk = true;
    const auto image = tervane::firmware::makeDevImage(0x0064);
    ImageView view(image);
    Chip chip(config);
    DirectLink link(chip);
    const HostRun run = flashImage(link, view, {});
    ASSERT_TRUE(run.ok && run.finishAnswered);
    // Compared are the 12 characters from byte 9 on, right behind the four bytes where a 2.0 chip
    // otherwise puts its magic.
    EXPECT_EQ(std::memcmp(&run.finishAnswer[9], "ALLUpdateOK.", 12), 0);
    EXPECT_NE(run.finishAnswer[5] | run.finishAnswer[6] | run.finishAnswer[7] | run.finishAnswer[8],
              0x1E)
        << "no finish magic alongside the text";
}

TEST(ChipFlash, DeviceInformationWordsAndTheFlashIdRequest) {
    ChipConfig config = chipConfigFor(0x0351, 0x0001, 0x0377, kProtocol1_1);
    config.valueWord1 = 0xFFFF;
    config.valueWord2 = 0x1234;
    config.valueWord3 = 0xFFFF;
    Chip chip(config);
    DirectLink link(chip);
    DeviceInfoWords info;
    ASSERT_TRUE(queryInfo(link, 0, &info));
    EXPECT_EQ(info.chipId, 0x0377);
    EXPECT_EQ(info.valueWord1, 0xFFFF);
    EXPECT_EQ(info.valueWord2, 0x1234);
    EXPECT_EQ(info.valueWord3, 0xFFFF);
    EXPECT_EQ(info.protocolWord, kProtocol1_1);

    // The words are read at each query, so a change made between two queries shows in the second.
    chip.setValueWords(0x0102, 0xFFFF);
    ASSERT_TRUE(queryInfo(link, 0, &info));
    EXPECT_EQ(info.valueWord1, 0x0102);
    EXPECT_EQ(info.valueWord2, 0xFFFF);

    // The flash-id request of the hid_ layer: report id 0, A5 E1 5A 1E.
    Report raw{0x00, 0xA5, 0xE1, 0x5A, 0x1E};
    ASSERT_TRUE(link.write(raw));
    Report answer{};
    ASSERT_TRUE(link.read(answer));
    EXPECT_EQ(answer[5] << 8 | answer[6], 0x0377);

    // Reports of another id or size never reach the chip.
    Report wrongId = raw;
    wrongId[0] = 0x02;
    EXPECT_FALSE(link.write(wrongId));
    // The bytes are the ones accepted above; a length of 64 alone is enough for the chip to refuse
    // them.
    EXPECT_FALSE(chip.onWrite(raw.data(), 64, link.io));
}

// The report id has to be set on both sides, in the chip's config and the host's options; it then
// leads the finish answer as byte 0 and appears in the device spec.
TEST(ChipFlash, NonZeroReportId) {
    ChipConfig config = chipConfigFor(0x0351, 0x0001, 0x0064, kProtocol1_0);
    config.reportId = 0x03;
    const auto image = tervane::firmware::makeDevImage(0x0064);
    ImageView view(image);
    Chip chip(config);
    DirectLink link(chip);
    HostOptions options;
    options.reportId = 0x03;
    options.protocol = HostProtocol::k1_0;
    const HostRun run = flashImage(link, view, options);
    ASSERT_TRUE(run.ok) << run.failure;
    EXPECT_EQ(run.finishAnswer[0], 0x03);
    EXPECT_EQ(chip.deviceSpec().outputValueCapReportId, 0x03);
}

// What a host gets wrong, the chip turns into a failed block.
struct RejectCase {
    HostProtocol protocol;
    Quirk quirk;
    std::uint32_t step;
    const char* failure;
    // Block at which the run fails, which can be later than step: with kSkipBlock, leaving out
    // block 5 shows only when block 6 is checked.
    std::uint32_t failStep;
};

TEST(ChipRejects, HostMistakesFailTheBlock) {
    using P = HostProtocol;
    const RejectCase cases[] = {
        {P::k2_0, Quirk::kMissingChunk, 3, "checksum", 3},
        {P::k1_1, Quirk::kMissingChunk, 3, "checksum", 3},
        {P::k2_0, Quirk::kExtraChunk, 2, "checksum", 2},
        {P::k1_0, Quirk::kExtraChunk, 2, "checksum", 2},
        {P::k2_0, Quirk::kSwapBlocks, 4, "checksum", 4},
        {P::k1_1, Quirk::kSwapBlocks, 4, "checksum", 4},
        {P::k2_0, Quirk::kSkipBlock, 5, "checksum", 6},
        {P::k1_0, Quirk::kSkipBlock, 5, "checksum", 6},
        {P::k2_0, Quirk::kProgramBeforeSetup, 1, "checksum", 1},
        {P::k1_1, Quirk::kProgramBeforeSetup, 1, "checksum", 1},
        {P::k2_0, Quirk::kAddressOutOfFlash, 2, "checksum", 2},
        {P::k1_0, Quirk::kAddressOutOfFlash, 2, "checksum", 2},
        {P::k2_0, Quirk::kWrongSetupChecksum, 0, "checksum", 0},
        {P::k1_1, Quirk::kSkipOpening, 0, "checksum", 0},
        {P::k1_0, Quirk::kSkipOpening, 0, "checksum", 0},
        {P::k2_0, Quirk::kSkipProgram, 7, "checksum", 7},
        {P::k1_1, Quirk::kSkipProgram, 7, "checksum", 7},
        {P::k2_0, Quirk::kStaleParams, 3, "checksum", 3},
        {P::k1_0, Quirk::kStaleParams, 3, "checksum", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name(c.protocol)) + " quirk " + std::to_string(int(c.quirk)));
        // A new chip for each row, so no flash contents or session state from an earlier row can
        // hide a mistake.
        Bench bench(0x0064, wordFor(c.protocol));
        HostOptions options;
        options.protocol = c.protocol;
        options.quirk = c.quirk;
        options.quirkStep = c.step;
        const HostRun run = bench.flash(options);
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(run.failure, c.failure);
        EXPECT_EQ(run.step, c.failStep);
        EXPECT_FALSE(bench.chip.rebooted());
    }
}

TEST(ChipRejects, FrameWithBadComplementGetsNoAnswerAndSpoilsTheBlock) {
    for (auto protocol : {HostProtocol::k2_0, HostProtocol::k1_1}) {
        SCOPED_TRACE(name(protocol));
        Bench bench(0x0064, wordFor(protocol));
        HostOptions options;
        options.protocol = protocol;
        options.quirk = Quirk::kBadComplement;
        options.quirkStep = 2;
        // Without this the host would stop at the missing answer. By going on it reaches the
        // block's check and shows that the ignored frame also spoils block 2.
        options.pressOnWithoutAnswer = true;
        const HostRun run = bench.flash(options);
        EXPECT_EQ(run.missingAnswers, 1);
        EXPECT_EQ(run.failure, "checksum");
        EXPECT_EQ(run.step, 2u);
        bool malformedSeen = false;
        for (const auto& r : bench.chip.received())
            malformedSeen |= r.kind == Received::Kind::kMalformed;
        EXPECT_TRUE(malformedSeen);
    }
}

// A block the flash already holds from an earlier update must still fail
// when this session does not program it.
TEST(ChipRejects, SkippedProgramFailsEvenOverIdenticalFlash) {
    Bench bench(0x0064, kProtocol2_0);
    ASSERT_TRUE(bench.flash({}).ok);
    bench.chip.beginSession();
    bench.link.io = FakeIo{};
    HostOptions options;
    options.quirk = Quirk::kSkipProgram;
    options.quirkStep = 4;
    const HostRun run = bench.flash(options);
    EXPECT_EQ(run.failure, "checksum");
    EXPECT_EQ(run.step, 4u);
}

TEST(ChipRejects, HostSpeakingAnotherProtocolFails) {
    using P = HostProtocol;
    // Each pair fails at block 0, before any of the image is accepted. The last one shows that
    // words are matched exactly: 0x0102 lies next to 0x0101, but a 1.1 host does not get through.
    const std::pair<P, std::uint16_t> cases[] = {
        {P::k2_0, kProtocol1_1}, {P::k2_0, kProtocol1_0}, {P::k1_1, kProtocol2_0},
        {P::k1_1, kProtocol1_0}, {P::k1_0, kProtocol1_1}, {P::k1_1, 0x0102},
    };
    for (const auto& [host, word] : cases) {
        SCOPED_TRACE(std::string(name(host)) + " host, chip word " + std::to_string(word));
        Bench bench(0x0064, word);
        HostOptions options;
        options.protocol = host;
        const HostRun run = bench.flash(options);
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(run.failure, "checksum");
        EXPECT_EQ(run.step, 0u);
    }
    // Any word other than 0x0235 and 0x0101 speaks 1.0.
    Bench bench(0x0064, 0x0102);
    HostOptions options;
    options.protocol = P::k1_0;
    EXPECT_TRUE(bench.flash(options).ok);
}

TEST(ChipRejects, FinalBlockInTheMiddleOrAtTheEndIsInOrder) {
    // Headers with F = 5 and F = N: the chip takes both block orders.
    for (std::uint32_t f : {5u, 10u, 9u}) {
        SCOPED_TRACE(f);
        auto image = tervane::firmware::makeDevImage(0x0064);
        // Writes F as a byte offset, least significant byte first, into header bytes 20 to 23. F =
        // 5 gives 5120 = 0x1400, so the bytes become 00 14 00 00. This must happen before view is
        // built from the image.
        for (int i = 0; i < 4; ++i)
            image[20 + i] = static_cast<std::uint8_t>((f * 1024) >> (8 * i));
        ImageView view(image);
        for (auto protocol : {HostProtocol::k2_0, HostProtocol::k1_1}) {
            // Bench is not used because it makes its own image with the header unchanged.
            Chip chip(chipConfigFor(0x0351, 0x0001, 0x0064, wordFor(protocol)));
            DirectLink link(chip);
            HostOptions options;
            options.protocol = protocol;
            const HostRun run = flashImage(link, view, options);
            ASSERT_TRUE(run.ok) << run.failure << " at " << run.step;
            expectFlashHoldsImage(chip, view);
        }
    }
}

// Faults at a chosen block change the outcome where they say.
struct FaultCase {
    HostProtocol protocol;
    Fault fault;
    bool ok;
    const char* failure;
    std::uint32_t step;
};

TEST(ChipFaults, EachFaultFailsItsStep) {
    using P = HostProtocol;
    using F = FaultPoint;
    // An empty block number lets the fault fire at the first chance, hence step 0 for kNoInfo and
    // kChecksum. Where a hang shows depends on the protocol: a 1.1 host is left waiting on the
    // setup of block 3, while a 2.0 host is left waiting on a begin.
    const FaultCase cases[] = {
        {P::k2_0, {F::kNoInfo, {}}, false, "info", 0},
        {P::k2_0, {F::kBegin, 3}, false, "write begin", 3},
        {P::k2_0, {F::kChunk, 2}, false, "write chunk", 2},
        {P::k1_1, {F::kChunk, 0}, false, "write chunk", 0},  // the opening's data
        {P::k2_0, {F::kSetup, 4}, false, "write setup", 4},
        {P::k1_0, {F::kSetup, 0}, false, "write setup", 0},  // the opening setup
        {P::k1_1, {F::kProgram, 6}, false, "write program", 6},
        {P::k2_0, {F::kVerifyWrite, 5}, false, "write verify", 5},
        {P::k1_0, {F::kChecksum, 8}, false, "checksum", 8},
        {P::k2_0, {F::kChecksum, {}}, false, "checksum", 0},
        {P::k2_0, {F::kUnplug, 2}, false, "no answer to begin", 2},
        {P::k1_1, {F::kHang, 3}, false, "no answer to setup", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name(c.protocol)) + " " +
                     std::string(faultPointName(c.fault.point)));
        Bench bench(0x0064, wordFor(c.protocol));
        bench.chip.setFaults({c.fault});
        HostOptions options;
        options.protocol = c.protocol;
        const HostRun run = bench.flash(options);
        EXPECT_EQ(run.ok, c.ok);
        EXPECT_EQ(run.failure, c.failure);
        EXPECT_EQ(run.step, c.step);
        // To the host an unplugged chip and a hung one look alike, as both give no answer; only
        // the io tells them apart.
        EXPECT_EQ(bench.link.io.unplugRequested, c.fault.point == F::kUnplug);
    }
}

TEST(ChipFaults, AfterTheLastBlock) {
    {
        // no-info from block 10 on (0064 has 10 blocks): only the query
        // after the download fails; the download itself went through.
        Bench bench(0x0064, kProtocol2_0);
        // The blocks are numbered 0 to 9, so a fault at 10 cannot touch the download and waits for
        // the query that follows it.
        bench.chip.setFaults({{FaultPoint::kNoInfo, 10}});
        const HostRun run = bench.flash({});
        EXPECT_TRUE(run.ok);
        EXPECT_TRUE(run.finalInfoFailed);
        expectFlashHoldsImage(bench.chip, bench.view);
    }
    {
        // finish: no answer, but the chip still reboots.
        Bench bench(0x0064, kProtocol1_1);
        bench.chip.setFaults({{FaultPoint::kFinish, {}}});
        HostOptions options;
        options.protocol = HostProtocol::k1_1;
        const HostRun run = bench.flash(options);
        EXPECT_TRUE(run.ok);
        EXPECT_FALSE(run.finishAnswered);
        // The chip took the code although it kept silent. It is 0x12 and not 0x11 because lastIc
        // is left at its default, which counts as the last chip.
        EXPECT_EQ(bench.chip.finishCode(), 0x12);
        EXPECT_TRUE(bench.link.io.unplugRequested);
    }
    {
        // A hung chip takes writes and never answers again.
        Bench bench(0x0064, kProtocol2_0);
        bench.chip.setFaults({{FaultPoint::kHang, 1}});
        EXPECT_EQ(bench.flash({}).failure, "no answer to begin");
        DeviceInfoWords info;
        // The hang outlasts the failed download: a plain information query gets no answer either.
        EXPECT_FALSE(queryInfo(bench.link, 0, &info));
    }
}

}  // namespace
}  // namespace devsim::test
