// The image set check of slot 3.
#include <gtest/gtest.h>

#include "sim.h"

using namespace mgrtest;

namespace {

// A 64-byte image: chip id, then anything, then the MD5 of its first 48 bytes.
std::vector<std::uint8_t> tinyImage(std::uint16_t chipId) {
    std::vector<std::uint8_t> image(64, 0x5A);
    // The id is stored low byte first, so 0x0376 becomes 0x76, 0x03. It must be in place before
    // reseal, because the digest covers it.
    image[0] = std::uint8_t(chipId);
    image[1] = std::uint8_t(chipId >> 8);
    reseal(image);
    return image;
}

TEST(CheckICsBinData, Table) {
    auto* m = newManager(chipsConfig({{0x1111, 1, 0x0376}, {0x1111, 1, 0x0064}}));
    const auto good0 = makeImage(0x0376, 3, 0x1000);
    const auto good1 = makeImage(0x0064, 2, 0x1000);
    // Flips one bit of the stored MD5 itself; the bytes it is computed over stay equal to good1.
    auto corrupt1 = good1;
    corrupt1[corrupt1.size() - 1] ^= 1;
    auto short0 = tinyImage(0x0376);
    short0.pop_back();
    // 1024 * 1024 + 16 bytes with the right chip id and a matching digest, so size is the one
    // reason left to reject it. fits0 is 16 bytes shorter and must pass, which pins the limit from
    // both sides.
    std::vector<std::uint8_t> huge0(1024 * 1024 + 16, 0);
    huge0[0] = 0x76;
    huge0[1] = 0x03;
    reseal(huge0);
    std::vector<std::uint8_t> fits0(1024 * 1024, 0);
    fits0[0] = 0x76;
    fits0[1] = 0x03;
    reseal(fits0);

    struct Case {
        const char* what;
        const std::vector<std::uint8_t>* first;
        const std::vector<std::uint8_t>* second;
        bool accepted;
    };
    const auto tiny0 = tinyImage(0x0376);
    const auto tiny1 = tinyImage(0x0064);
    // Image k is checked against row k of the table, 0x0376 first and 0x0064 second, so two images
    // that are good by themselves still fail in the wrong order.
    const Case cases[] = {
        {"two good images", &good0, &good1, true},
        {"64 bytes hashing right", &tiny0, &tiny1, true},
        {"63 bytes", &short0, &good1, false},
        {"swapped chip ids", &good1, &good0, false},
        {"second carries the first's chip id", &good0, &good0, false},
        {"corrupted digest in the second", &good0, &corrupt1, false},
        {"larger than the work buffer", &huge0, &good1, false},
        {"exactly the work buffer", &fits0, &good1, true},
    };
    for (const Case& c : cases) {
        const unsigned char* images[] = {c.first->data(), c.second->data()};
        const std::uint32_t sizes[] = {std::uint32_t(c.first->size()),
                                       std::uint32_t(c.second->size())};
        EXPECT_EQ(m->checkICsBinData(images, sizes), c.accepted) << c.what;
    }
}

TEST(CheckICsBinData, LengthZeroIsRejectedWithoutReading) {
    auto* m = newManager(chipsConfig({{0x1111, 1, 0x0376}}));
    // With a null image, any read would fault, so the length has to be tested before the chip id
    // or the digest.
    const unsigned char* images[] = {nullptr};
    const std::uint32_t sizes[] = {0};
    EXPECT_FALSE(m->checkICsBinData(images, sizes));
}

TEST(CheckICsBinData, NoIcsAcceptsAnythingAndReadsNothing) {
    // An empty table gives an IC count of 0. Even the two arrays are null here, so neither may be
    // indexed.
    auto* m = newManager(chipsConfig({}));
    EXPECT_TRUE(m->checkICsBinData(nullptr, nullptr));
}

TEST(CheckICsBinData, ReadsExactlyIcCountImages) {
    auto* m = newManager(chipsConfig({{0x1111, 1, 0x0376}}));
    const auto good0 = makeImage(0x0376, 3, 0x1000);
    const unsigned char* images[] = {good0.data(), nullptr};  // a second would crash
    const std::uint32_t sizes[] = {std::uint32_t(good0.size()), 12345};
    EXPECT_TRUE(m->checkICsBinData(images, sizes));
}

}  // namespace
