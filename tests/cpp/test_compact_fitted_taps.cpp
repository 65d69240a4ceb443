// The predictor fitted to a superblock (block formats 12 and 13): the fit
// and the predictor agree on where each tap lies, the prediction's integer
// arithmetic holds at the int32 ends, and damaged blocks are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "compact/block_layout.hpp"
#include "compact/fitted_taps.hpp"
#include "compact/static_block.hpp"
#include "compact_support.hpp"
#include "compact/compact.hpp"
#include "test_support.hpp"

namespace {

using ryk::terrain::IntGrid;
using namespace ryk::test;

// v(x, y) = g(p x + q y) for random g (|q| <= 3): each pixel repeats exactly
// the neighbour at (x + c, y - r) where p c = q r, and no other tap.
IntGrid repeating(uint32_t w, uint32_t h, int p, int q) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int32_t> level(-500, 500);
    std::vector<int32_t> g(static_cast<std::size_t>(p * static_cast<int>(w) + 8 * static_cast<int>(h)));
    for (auto& v : g) v = level(random);
    IntGrid grid;
    grid.width = w;
    grid.height = h;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            grid.values.push_back(g[static_cast<std::size_t>(p * static_cast<int>(x) + q * static_cast<int>(y) + 4 * static_cast<int>(h))]);
    grid.nodata_mask.assign(grid.values.size(), 0);
    return grid;
}

TEST(CompactFittedTaps, TheFitFindsTheTapThePredictorReads) {
    struct Case {
        const char* name;
        int p, q;             // v(x, y) = g(p x + q y)
        std::size_t tap;      // the weight of the neighbour it repeats
        int32_t r, c;         // where that neighbour lies: (x + c, y - r)
    };
    const Case cases[] = {
        {"two rows up, three left", 2, -3, 9, 2, -3},
        {"three rows up, two left", 3, -2, 17, 3, -2},
        {"one row up, three right", 1, 3, 8, 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const IntGrid grid = repeating(200, 120, c.p, c.q);
        const auto taps = ryk::compact::fit_taps(grid, grid.values.data());
        ASSERT_TRUE(taps.has_value());
        for (std::size_t t = 0; t < ryk::compact::kTaps; ++t)
            EXPECT_NEAR(taps->weight[t], t == c.tap ? 4096 : 0, 2) << "tap " << t;
        // With the exact weight alone, the predictor gives that neighbour minus N, in eighths.
        ryk::compact::FittedTaps exact;
        exact.weight[c.tap] = 4096;
        const ryk::compact::TapPredictor predictor(exact);
        for (uint32_t y = 3; y < grid.height; y += 7)
            for (uint32_t x = 3; x + 3 < grid.width; x += 5) {
                const int32_t* row = grid.values.data() + std::size_t{y} * grid.width;
                const int64_t north = (row - grid.width)[x];
                const int64_t tap = (row - static_cast<std::ptrdiff_t>(c.r) * grid.width)[static_cast<int>(x) + c.c];
                ASSERT_EQ(predictor.eighths(row, grid.width, x), 8 * (tap - north)) << x << ", " << y;
            }
    }
}

// The largest weights on values at both int32 ends: the sum is exact in
// int64 (and UBSan finds no overflow), rounded half up.
TEST(CompactFittedTaps, ThePredictionAtTheInt32Ends) {
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
    const uint32_t w = 7;
    std::vector<int32_t> grid(std::size_t{w} * 4);
    for (std::size_t i = 0; i < grid.size(); ++i) grid[i] = i % 2 ? kMin : kMax;
    grid[std::size_t{2} * w + 3] = kMin;  // N of (3, 3)
    ryk::compact::FittedTaps taps;
    for (std::size_t t = 0; t < ryk::compact::kTaps; ++t) taps.weight[t] = t % 3 ? -32768 : 32767;
    const ryk::compact::TapPredictor predictor(taps);
    const int32_t* row = grid.data() + std::size_t{3} * w;
    // The same sum in 128-bit arithmetic, tap by tap.
    const int r[] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3};
    const int c[] = {-1, -2, -3, -3, -2, -1, 1, 2, 3, -3, -2, -1, 0, 1, 2, 3, -3, -2, -1, 0, 1, 2, 3};
    __int128 sum = 0;
    const int64_t north = row[3 - static_cast<int>(w)];
    for (std::size_t t = 0; t < ryk::compact::kTaps; ++t)
        sum += static_cast<__int128>(taps.weight[t]) * (row[3 + c[t] - r[t] * static_cast<int>(w)] - north);
    const __int128 eighths = sum * 8 + 2048;
    const __int128 expected = eighths >= 0 ? eighths / 4096 : -((-eighths + 4095) / 4096);
    EXPECT_EQ(predictor.eighths(row, w, 3), static_cast<int64_t>(expected));
}

// Format 23 sums the taps of the rows above for a whole row at once, eight
// columns at a time in doubles, from rows it converts once each: at the int32
// ends, in the columns of whole groups of eight and the ones after them, and
// with rows prepared in order or not, every prediction is the exact one.
TEST(CompactFittedTaps, StaticPredictionAtTheInt32EndsInEveryColumn) {
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
    const uint32_t w = 27, h = 6;  // tapped columns 3 .. 23: two groups of eight and five more
    std::vector<int32_t> grid(std::size_t{w} * h);
    std::mt19937 random(5);
    for (auto& v : grid) v = random() % 3 == 0 ? kMin : random() % 2 ? kMax : static_cast<int32_t>(random());
    ryk::compact::FittedTaps taps;
    for (std::size_t t = 0; t < ryk::compact::kTaps; ++t) taps.weight[t] = t % 3 ? -32768 : 32767;
    const int r[] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3};
    const int c[] = {-1, -2, -3, -3, -2, -1, 1, 2, 3, -3, -2, -1, 0, 1, 2, 3, -3, -2, -1, 0, 1, 2, 3};
    for (const std::vector<uint32_t>& order : {std::vector<uint32_t>{3, 4, 5}, std::vector<uint32_t>{5, 3, 4}}) {
        ryk::compact::StaticPredictor predictor(&taps, w);
        for (const uint32_t y : order) {
            predictor.row_above(grid.data(), y);
            const int32_t* row = grid.data() + std::size_t{y} * w;
            for (uint32_t x = predictor.first_tapped(); x < predictor.end_tapped(); ++x) {
                const int64_t north = row[static_cast<int>(x) - static_cast<int>(w)];
                __int128 sum = 0;
                for (std::size_t t = 0; t < ryk::compact::kTaps; ++t)
                    sum += static_cast<__int128>(taps.weight[t]) *
                           (row[static_cast<int>(x) + c[t] - r[t] * static_cast<int>(w)] - north);
                const __int128 shifted = sum + 2048;
                const __int128 floor = shifted >= 0 ? shifted / 4096 : -((-shifted + 4095) / 4096);
                const auto expected = static_cast<uint32_t>(static_cast<uint64_t>(north + floor));
                EXPECT_EQ(predictor.tap(row, x), expected) << "pixel " << x << ", " << y;
            }
        }
    }
}

// No taps where nothing varies, or where too few pixels have all their taps;
// a large superblock is then coded without them (format 6).
TEST(CompactFittedTaps, SurfacesWithoutTaps) {
    IntGrid flat = hills(300, 300, 1.0, false);
    for (auto& v : flat.values) v = -40;
    const IntGrid narrow = hills(512, 10, 1.0, false);  // 7 x 506 pixels have all their taps
    EXPECT_FALSE(ryk::compact::fit_taps(flat, flat.values.data()).has_value());
    EXPECT_FALSE(ryk::compact::fit_taps(narrow, narrow.values.data()).has_value());
    std::vector<uint8_t> block;
    ryk::compact::encode_superblock(flat, block);
    EXPECT_EQ(block[0], ryk::compact::kAdaptiveFormat);
    EXPECT_EQ(block[1] & ryk::compact::option::kTaps, 0);
}

TEST(CompactFittedTaps, BlocksCutInTheirTapsAreCorrupt) {
    namespace option = ryk::compact::option;
    IntGrid grid = hills(300, 300, 1.0, false);
    struct Case {
        int format, options;
        std::size_t taps_at;
    };
    for (const Case c : {Case{12, 0, 1}, Case{13, 0, 9}, Case{22, option::kTaps, 2},
                         Case{22, option::kTaps | option::kStride, 10}}) {
        SCOPED_TRACE(::testing::Message() << c.format << ", " << c.options);
        IntGrid g = grid;
        if (c.taps_at > 2)
            for (auto& v : g.values) v *= 4;
        std::vector<uint8_t> block;
        ryk::compact::encode_superblock(g, block, c.format, c.options);
        const std::size_t taps_at = c.taps_at;
        for (const std::size_t size : {taps_at, taps_at + 1, taps_at + ryk::compact::kTapBytes - 1}) {
            IntGrid back;
            back.width = g.width;
            back.height = g.height;
            back.values.resize(g.values.size());
            back.nodata_mask.resize(g.values.size());
            try {
                ryk::compact::decode_superblock(block.data(), size, back);
                ADD_FAILURE() << "a block of " << size << " bytes decoded";
            } catch (std::runtime_error const& e) {
                EXPECT_EQ(std::string(e.what()), "Corrupt RYK: compact block ends before its fitted taps") << size;
            }
        }
    }
}

}  // namespace

namespace {

// The fits of several thresholds at once equal fit_taps of the superblock
// with the pixels whose key reaches the threshold marked NoData, bit for bit:
// on hills with holes, keyed by a pattern that leaves from every pixel to
// too few to fit; and where the values are so large that the sums would not
// be exact, ThresholdFits says so.
TEST(CompactFittedTaps, FitsOfSeveralThresholdsEqualSeparateFits) {
    const IntGrid grid = hills(300, 280, 10.0, true);
    std::vector<uint32_t> key(grid.values.size());
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint32_t>((i * 2654435761u) % 97);
    const std::vector<uint32_t> thresholds{1, 2, 5, 20, 60, 90, 97, 200};
    const ryk::compact::ThresholdFits fits(grid, grid.values.data(), key.data(), thresholds);
    ASSERT_TRUE(fits.exact());
    for (const uint32_t t : thresholds) {
        SCOPED_TRACE(::testing::Message() << "threshold " << t);
        IntGrid kept = grid;
        for (std::size_t i = 0; i < key.size(); ++i)
            if (key[i] >= t) kept.nodata_mask[i] = 1;
        const auto alone = ryk::compact::fit_taps(kept, grid.values.data());
        const auto together = fits.fit(t);
        ASSERT_EQ(alone.has_value(), together.has_value());
        if (alone) {
            EXPECT_EQ(alone->weight, together->weight);
        }
    }
    IntGrid huge = grid;
    for (auto& v : huge.values) v = v * 100000;
    EXPECT_FALSE(ryk::compact::ThresholdFits(huge, huge.values.data(), key.data(), thresholds).exact());
}

}  // namespace
