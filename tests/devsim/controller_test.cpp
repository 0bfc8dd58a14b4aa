/*
 * Plays the host against a Controller, with a FakeIo as the device side. Each handshake sends
 * request 0x45, reads a challenge, returns its MD5 digest in a 0x46 report and reads back a
 * verdict whose byte 4 is zero on acceptance. The steps must run in that order, because an answer
 * counts only for a challenge that is still open.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "devsim/controller.h"
#include "fake_io.h"
#include "tervane/md5.h"

namespace devsim::test {
namespace {

struct Handshake : ::testing::Test {
    Handshake() : controller(config()) {}
    static ControllerConfig config() {
        ControllerConfig c;
        c.vendorId = 0x0F0D;
        c.productId = 0x018E;
        c.outputReportId = 0x06;
        c.inputReportId = 0x07;
        c.outputReportLength = 32;
        c.inputReportLength = 40;
        return c;
    }
    bool send(std::vector<std::uint8_t> report) {
        // Pads short reports to the configured 32 bytes; byte 0 is then overwritten, so callers
        // put a placeholder there.
        report.resize(32, 0);
        report[0] = 0x06;
        return controller.onSetOutputReport(report.data(), report.size(), io);
    }
    std::vector<std::uint8_t> receive() {
        std::vector<std::uint8_t> r(40, 0);
        r[0] = 0x07;
        EXPECT_TRUE(controller.onGetInputReport(r.data(), r.size(), io));
        return r;
    }
    // The host's side: request, challenge, answer (digest, byte-3 sum), verdict.
    std::vector<std::uint8_t> runHandshake(int corruptByte = -1) {
        EXPECT_TRUE(send({0, 0x45}));
        const auto challenge = receive();
        EXPECT_EQ(challenge[1], 0x45);
        const auto digest = tervane::md5(challenge.data() + 4, 16);
        std::vector<std::uint8_t> answer(20, 0);
        answer[1] = 0x46;
        answer[2] = 0x10;
        // The sum is kept modulo 256: digest bytes adding up to 2000 (0x7D0) give 0xD0.
        answer[3] = static_cast<std::uint8_t>(std::accumulate(digest.begin(), digest.end(), 0));
        std::copy(digest.begin(), digest.end(), answer.begin() + 4);
        // Flipped after the sum is computed, so a damaged digest byte also disagrees with byte 3.
        if (corruptByte >= 0)
            answer[corruptByte] ^= 0x01;
        EXPECT_TRUE(send(answer));
        return receive();
    }

    FakeIo io;
    Controller controller;
};

TEST_F(Handshake, RightAnswerIsAccepted) {
    const auto verdict = runHandshake();
    EXPECT_EQ(verdict[0], 0x07);
    EXPECT_EQ(verdict[1], 0x46);
    EXPECT_EQ(verdict[4], 0);
    EXPECT_EQ(controller.verdicts(), std::vector<bool>{true});
}

TEST_F(Handshake, WrongDigestSumOrLengthByteIsRefused) {
    // First and last digest byte, the sum, then the length byte (0x10 becomes 0x11). One
    // controller serves all four runs, so a refusal must not block the next handshake.
    for (int corrupt : {4, 19, 3, 2}) {
        SCOPED_TRACE(corrupt);
        const auto verdict = runHandshake(corrupt);
        EXPECT_EQ(verdict[1], 0x46);
        EXPECT_NE(verdict[4], 0);
    }
}

TEST_F(Handshake, ChallengesAreFreshAndAnsweredOnce) {
    runHandshake();
    runHandshake();
    const auto challenges = controller.challenges();
    ASSERT_EQ(challenges.size(), 2u);
    EXPECT_NE(challenges[0], challenges[1]);

    // Replaying an answer without a new challenge is refused.
    const auto digest = tervane::md5(challenges[1].data(), 16);
    std::vector<std::uint8_t> answer(20, 0);
    answer[1] = 0x46;
    answer[2] = 0x10;
    answer[3] = static_cast<std::uint8_t>(std::accumulate(digest.begin(), digest.end(), 0));
    std::copy(digest.begin(), digest.end(), answer.begin() + 4);
    // The digest is right for the second challenge, so only its earlier use can cause the refusal.
    // The report itself is still taken; the verdict carries the refusal.
    ASSERT_TRUE(send(answer));
    EXPECT_NE(receive()[4], 0);
}

TEST_F(Handshake, ReportsOfAnotherIdOrLengthFail) {
    std::vector<std::uint8_t> r(32, 0);
    r[0] = 0x05;
    EXPECT_FALSE(controller.onSetOutputReport(r.data(), r.size(), io));
    r[0] = 0x06;
    // The id is right here, which leaves the length as the only reason to fail.
    EXPECT_FALSE(controller.onSetOutputReport(r.data(), 31, io));
    std::vector<std::uint8_t> in(40, 0);
    in[0] = 0x01;
    EXPECT_FALSE(controller.onGetInputReport(in.data(), in.size(), io));
}

TEST_F(Handshake, ErrorCodePackage) {
    controller.sendErrorCode(0x21);
    const auto package = receive();
    EXPECT_EQ(package[1], 0x5E);
    EXPECT_EQ(package[8], 0x21);
    EXPECT_EQ(receive()[1], 0);  // then the idle report
}

}  // namespace
}  // namespace devsim::test
