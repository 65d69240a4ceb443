// compact::describe_block: the words a report prints for a compact block's
// coding, read from its first bytes. A wrong word would show a reader a
// coding the block does not have; a block the decoder refuses must be refused
// here with the decoder's message.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "compact/compact.hpp"

namespace {

using ryk::compact::describe_block;

// An empty vector passes a length of 0, and its data() may be null, so the length has to be
// checked before the first byte is read.
std::string describe(std::vector<uint8_t> const& bytes) { return describe_block(bytes.data(), bytes.size()); }

TEST(CompactBlockDescription, EachFormatAndOptionIsNamed) {
    // Braces around a number make a vector holding that byte, not one of that length, so {{7},
    // ...} is a one-byte block.
    struct Case {
        std::vector<uint8_t> bytes;
        const char* words;
    };
    // The first byte is the format; 22 and 23 take their options from a second byte, while 0 to 21
    // imply theirs. Under 22 the low two bits pick gentle, sharp or unmixed, and 0x04, 0x08 and
    // 0x10 add stride, taps and row fill: 0x31 has 0x01 and 0x10 set, hence "sharp, row fill".
    // Under 23, 0x10 means a NoData mask instead.
    const Case cases[] = {
        {{22, 0x20}, "adaptive, gentle"},
        {{22, 0x21}, "adaptive, sharp"},
        {{22, 0x02}, "adaptive, unmixed"},
        {{22, 0x2C}, "adaptive, gentle, stride, taps"},
        {{22, 0x31}, "adaptive, sharp, row fill"},
        {{23, 0x00}, "static"},
        {{23, 0x08}, "static, taps"},
        {{23, 0x0C}, "static, stride, taps"},
        {{23, 0x10}, "static, NoData mask"},
        {{23, 0x1C}, "static, stride, taps, NoData mask"},
        {{23, 0x28}, "static, taps, fraction contexts"},
        {{23, 0x3C}, "static, stride, taps, NoData mask, fraction contexts"},
        {{23, 0x48}, "static, taps, cliff switch"},
        {{23, 0x7C}, "static, stride, taps, NoData mask, fraction contexts, cliff switch"},
        {{23, 0x80}, "static, flat runs"},
        {{23, 0xFC}, "static, stride, taps, NoData mask, fraction contexts, cliff switch, flat runs"},
        {{0}, "adaptive (format 0), gentle"},
        {{5}, "adaptive (format 5), unmixed"},
        {{7}, "adaptive, sharp"},
        {{11}, "adaptive, unmixed, stride"},
        {{12}, "adaptive, gentle, taps"},
        {{13}, "adaptive, gentle, stride, taps"},
        {{14}, "adaptive, gentle, row fill"},
        {{21}, "adaptive, gentle, stride, taps, row fill"},
    };
    // int{} makes a failure print the format as a number rather than as a character.
    for (const Case& c : cases) EXPECT_EQ(describe(c.bytes), c.words) << int{c.bytes[0]};
}

TEST(CompactBlockDescription, BlocksTheDecoderRefusesAreRefused) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* message;
    };
    // Both ways to fail are covered: too few bytes, and bytes with no valid meaning. With format
    // 23, 0x20 and 0x40 are refused without the taps bit 0x08: 0x34 is 0x20, 0x10 and 0x04, so it
    // fails, while 0x3C above passes.
    const Case cases[] = {
        {{}, "Corrupt RYK: empty compact block"},
        {{24}, "Corrupt RYK: unknown compact block format 24"},
        {{255, 0}, "Corrupt RYK: unknown compact block format 255"},
        {{22}, "Corrupt RYK: compact block ends before its options"},
        {{23}, "Corrupt RYK: compact block ends before its options"},
        {{22, 0x40}, "Corrupt RYK: invalid compact block options 64"},
        {{22, 0x03}, "Corrupt RYK: invalid compact block options 3"},
        {{23, 0x20}, "Corrupt RYK: invalid compact block options 32"},
        {{23, 0x34}, "Corrupt RYK: invalid compact block options 52"},
        {{23, 0x40}, "Corrupt RYK: invalid compact block options 64"},
        {{23, 0x82}, "Corrupt RYK: invalid compact block options 130"},
        {{23, 0x01}, "Corrupt RYK: invalid compact block options 1"},
    };
    for (const Case& c : cases) {
        try {
            describe(c.bytes);
            // Reached only when nothing was thrown; the failure is non-fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(CompactBlockDescription, RealBlocksSayWhatTheEncoderChose) {
    // A smooth superblock without NoData on a stride of 10: the fast static
    // codes with the stride; with a NoData pixel, the adaptive model with the
    // row fill.
    ryk::terrain::IntGrid grid;
    grid.width = grid.height = 64;
    // Row by row, values step by 10 to the right and 20 downwards, from 0 to 1890, so all are
    // multiples of 10.
    for (uint32_t y = 0; y < grid.height; ++y)
        for (uint32_t x = 0; x < grid.width; ++x) grid.values.push_back(static_cast<int32_t>(10 * (x + 2 * y)));
    grid.nodata_mask.assign(grid.values.size(), 0);
    std::vector<uint8_t> block;
    ryk::compact::encode_superblock(grid, block, 23, 0x04);
    EXPECT_EQ(describe(block), "static, stride");
    // The description comes from the first bytes, so the earlier block must not stay in front of
    // the new one.
    block.clear();
    // Index 100 is column 36 of row 1.
    grid.nodata_mask[100] = 1;
    ryk::compact::encode_superblock(grid, block);
    EXPECT_NE(describe(block).find("row fill"), std::string::npos) << describe(block);
    // rfind from position 0 can match only at the start, making this a prefix test.
    EXPECT_EQ(describe(block).rfind("adaptive", 0), 0u) << describe(block);
}

}  // namespace
