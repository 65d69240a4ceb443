// The row fill of NoData pixels (compact block formats 14 to 21, and format
// 22 with the row-fill option): once a row is decoded, each of its NoData
// pixels holds the value of the row's nearest valid pixel, the left one on a
// tie; a row without valid pixels keeps its predictions. The next rows predict from these values, so encoder and
// decoder must fill exactly alike, and the decoded grid shows the fill.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "compact/block_layout.hpp"
#include "compact/nodata_fill.hpp"
#include "compact/pixel_model.hpp"
#include "compact_support.hpp"
#include "compact/compact.hpp"
#include "test_support.hpp"

namespace {

using ryk::terrain::IntGrid;
using namespace ryk::test;

TEST(CompactRowFill, EachNodataPixelTakesTheNearestValidPixelOfItsRow) {
    struct Case {
        const char* name;
        std::vector<int32_t> values;
        std::vector<uint8_t> mask;
        std::vector<int32_t> expected;
    };
    const Case cases[] = {
        {"no NoData", {1, 2, 3}, {0, 0, 0}, {1, 2, 3}},
        {"a leading run", {9, 9, 5, 6}, {1, 1, 0, 0}, {5, 5, 5, 6}},
        {"a trailing run", {5, 6, 9, 9}, {0, 0, 1, 1}, {5, 6, 6, 6}},
        {"an even run between two", {5, 9, 9, 7}, {0, 1, 1, 0}, {5, 5, 7, 7}},
        {"an odd run: the middle goes left", {5, 9, 9, 9, 7}, {0, 1, 1, 1, 0}, {5, 5, 5, 7, 7}},
        {"one valid pixel", {9, 9, 8, 9}, {1, 1, 0, 1}, {8, 8, 8, 8}},
        {"runs on both sides and inside", {9, 1, 9, 2, 9, 9}, {1, 0, 1, 0, 1, 1}, {1, 1, 1, 2, 2, 2}},
        {"no valid pixel: unchanged", {4, 3, 2}, {1, 1, 1}, {4, 3, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> row = c.values;
        ryk::compact::fill_row_from_nearest(row.data(), c.mask.data(), static_cast<uint32_t>(row.size()));
        EXPECT_EQ(row, c.expected);
    }
}

// The nearest valid pixel of pixel x in row y of `g`, the left one on a tie;
// -1 when the row has none.
int64_t nearest_valid(IntGrid const& g, uint32_t x, uint32_t y) {
    int64_t best = -1;
    for (uint32_t i = 0; i < g.width; ++i) {
        if (g.nodata_mask[std::size_t{y} * g.width + i] != 0) continue;
        if (best < 0 || std::abs(int64_t{i} - x) < std::abs(best - int64_t{x})) best = i;
    }
    return best;
}

IntGrid decode(std::vector<uint8_t> const& block, IntGrid const& like) {
    IntGrid back;
    back.width = like.width;
    back.height = like.height;
    back.values.resize(like.values.size());
    back.nodata_mask.resize(like.values.size());
    ryk::compact::decode_superblock(block.data(), block.size(), back);
    return back;
}

// A grid whose first rows are all NoData, with a wedge of NoData on the left
// and holes inside: in every row-fill format, and in format 22 with the row
// fill and each weighting, stride and taps (the strided ones on the values
// times 3 plus 1), the decoded values under the mask are the fill.
TEST(CompactRowFill, DecodedBlocksHoldTheFillUnderTheMask) {
    namespace option = ryk::compact::option;
    using ryk::compact::BlockLayout;
    IntGrid grid = hills(60, 40, 1.0, false);
    grid.nodata_mask.assign(grid.values.size(), 0);
    for (uint32_t y = 0; y < grid.height; ++y)
        for (uint32_t x = 0; x < grid.width; ++x)
            grid.nodata_mask[std::size_t{y} * grid.width + x] = y < 3 || x < 20 - y / 2 || (x * 7 + y * 3) % 23 == 0;
    IntGrid strided = grid;
    for (auto& v : strided.values) v = v * 3 + 1;
    struct Block {
        int format, options;
        BlockLayout layout;
    };
    std::vector<Block> blocks;
    for (uint8_t f = ryk::compact::kRowFillFormat; f < ryk::compact::kAdaptiveFormat; ++f)
        blocks.push_back({f, 0, ryk::compact::layout_of_format(f)});
    for (int options : {0x10, 0x11, 0x12, 0x14, 0x18, 0x3D})
        blocks.push_back({ryk::compact::kAdaptiveFormat, options, *ryk::compact::layout_of_options(static_cast<uint8_t>(options))});
    for (const auto& b : blocks) {
        SCOPED_TRACE(::testing::Message() << "format " << b.format << ", options " << b.options);
        ASSERT_TRUE(b.layout.row_fill);
        IntGrid const& g = b.layout.strided ? strided : grid;
        std::vector<uint8_t> block;
        ryk::compact::encode_superblock(g, block, b.format, b.options);
        const IntGrid back = decode(block, g);
        expect_same_pixels(g, back);
        // Above the first valid row, the fill is the prediction, as without the row fill.
        std::vector<uint8_t> unfilled;
        if (b.format == ryk::compact::kAdaptiveFormat)
            ryk::compact::encode_superblock(g, unfilled, b.format, b.options & ~option::kRowFill);
        else
            ryk::compact::encode_superblock(g, unfilled, ryk::compact::without_row_fill(static_cast<uint8_t>(b.format)));
        const IntGrid plain = decode(unfilled, g);
        for (uint32_t y = 0; y < g.height; ++y)
            for (uint32_t x = 0; x < g.width; ++x) {
                const std::size_t i = std::size_t{y} * g.width + x;
                if (back.nodata_mask[i] == 0) continue;
                const int64_t from = nearest_valid(back, x, y);
                if (from < 0) {
                    ASSERT_LT(y, 3u);
                    ASSERT_EQ(back.values[i], plain.values[i]) << x << ", " << y;
                } else {
                    ASSERT_EQ(back.values[i], back.values[std::size_t{y} * g.width + static_cast<std::size_t>(from)])
                        << x << ", " << y;
                }
            }
    }
}

}  // namespace
