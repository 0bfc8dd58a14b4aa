/*
 * Pins down the exact text formatHexDump returns: two lowercase hex digits and a space for each
 * byte, with two more spaces after every tenth.
 */
#include <gtest/gtest.h>

#include "tervane/hexdump.h"

namespace {

TEST(HexDump, Layout) {
    const unsigned char twelve[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                    0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b};
    EXPECT_EQ(tervane::formatHexDump(twelve, 12), "00 01 02 03 04 05 06 07 08 09   0a 0b ");

    const unsigned char high[] = {0xff, 0xa5, 0x5a};
    EXPECT_EQ(tervane::formatHexDump(high, 3), "ff a5 5a ");
    // A count of zero gives an empty text, whatever the buffer holds.
    EXPECT_EQ(tervane::formatHexDump(high, 0), "");

    unsigned char twenty[20] = {};
    // The separator after the 20th byte is the three-space one as well.
    EXPECT_EQ(tervane::formatHexDump(twenty, 20),
              "00 00 00 00 00 00 00 00 00 00   00 00 00 00 00 00 00 00 00 00   ");
}

}  // namespace
