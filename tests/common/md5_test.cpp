/*
 * Checks the MD5 code against published digests and then against itself: the one-shot md5
 * function, compared with the known table first, is the reference for an Md5 object fed piece by
 * piece, and reset must leave such an object as good as new.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tervane/md5.h"

namespace {

struct Vector {
    const char* input;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321TestSuite) {
    for (const Vector& v : kRfc1321) {
        const std::string input = v.input;
        EXPECT_EQ(tervane::toHex(tervane::md5(input.data(), input.size())), v.digest) << input;
    }
}

// Feeding the same bytes in pieces of every awkward size (around the 56- and
// 64-byte padding edges) must give the one-shot digest.
TEST(Md5, IncrementalEqualsOneShot) {
    std::vector<unsigned char> data(1000);
    // Since 7 is odd, the pattern repeats only after 256 bytes, so neighbouring 64-byte blocks
    // differ and a swapped or repeated block would change the digest.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    for (std::size_t total : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
        const auto expected = tervane::md5(data.data(), total);
        for (std::size_t piece : {1u, 7u, 63u, 64u, 65u}) {
            tervane::Md5 h;
            for (std::size_t off = 0; off < total; off += piece) {
                // The last piece is cut to what is left: total 65 with piece 64 feeds 64 bytes,
                // then 1.
                h.update(data.data() + off, std::min(piece, total - off));
            }
            EXPECT_EQ(h.finish(), expected) << "total " << total << " piece " << piece;
        }
    }
}

TEST(Md5, ResetStartsOver) {
    tervane::Md5 h;
    // Fewer bytes than a block, so reset must also drop input not yet hashed.
    h.update("junk", 4);
    h.reset();
    h.update("abc", 3);
    EXPECT_EQ(tervane::toHex(h.finish()), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
