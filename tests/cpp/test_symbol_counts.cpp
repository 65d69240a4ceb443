// The estimate counts symbols with its own branch-light loops; the stream
// coder walks them one at a time. Any difference in run cutting (255 zeros,
// runs across rows, the plane's end), in contexts or in magnitude classes
// would make the selector price something the coder does not code. These
// tests hold both countings side by side.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "analyzer/symbol_counts.hpp"
#include "ryk/io.hpp"
#include "partition/partition.hpp"
#include "predictor/predictor.hpp"
#include "test_support.hpp"

namespace ryk::analyzer::detail {
namespace {

void expect_same_counts(const std::vector<int>& values, uint32_t w, uint32_t h, const std::string& what) {
    for (const bool extended : {false, true}) {
        for (const bool two_planes : {false, true}) {
            if (two_planes && values.size() < 2 * std::size_t{w} * h) continue;
            SymbolCounts fast, walk;
            count_symbols(values.data(), w, h, extended, two_planes, fast);
            count_symbols_by_walk(values.data(), w, h, extended, two_planes, walk);
            EXPECT_TRUE(fast == walk) << what << " " << w << "x" << h << (extended ? " extended" : " simple")
                                      << (two_planes ? " two planes" : " one plane");
        }
    }
}

// Zero stretches of the lengths where run cutting can go wrong, placed at the
// start, in the middle (crossing rows) and at the very end of each plane.
TEST(SymbolCounts, ZeroStretchesAroundTheRunLimit) {
    const uint32_t lengths[] = {1, 2, 63, 64, 65, 254, 255, 256, 257, 509, 510, 511, 765, 1000};
    const std::pair<uint32_t, uint32_t> shapes[] = {{64, 40}, {37, 50}, {1, 1200}, {1200, 1}, {300, 7}};
    for (const auto& [w, h] : shapes) {
        const std::size_t n = std::size_t{w} * h;
        for (const uint32_t len : lengths) {
            if (len > n) continue;
            for (const std::size_t start : {std::size_t{0}, (n - len) / 2, n - len}) {
                std::vector<int> v(2 * n, 5);
                for (std::size_t i = 0; i < len; ++i) {
                    v[start + i] = 0;
                    v[n + (n - len - start) + i] = 0;  // the mirror place in the second plane
                }
                // Neighbours of the stretch of every size class, for the contexts.
                if (start > 0) v[start - 1] = 40;
                if (start + len < n) v[start + len] = -3;
                expect_same_counts(v, w, h, "stretch of " + std::to_string(len) + " at " + std::to_string(start));
            }
        }
    }
}

TEST(SymbolCounts, AllZeroAndExtremeValues) {
    expect_same_counts(std::vector<int>(2 * 600 * 3, 0), 600, 3, "all zero");
    std::vector<int> extremes = {INT_MIN, INT_MAX, -1, 1, 0, 0, INT_MIN, 1 << 24, -(1 << 24), (1 << 24) - 1,
                                 -(1 << 24) + 1, 1 << 23, 0, 33, -33, 32, -32, 9, -9, 8, -8, 3, -3, 2};
    extremes.resize(2 * 8 * 6, 0);
    expect_same_counts(extremes, 8, 6, "extremes");
    for (std::size_t i = 0; i < extremes.size(); ++i) extremes[i] = i % 3 == 0 ? INT_MIN + static_cast<int>(i) : 0;
    expect_same_counts(extremes, 12, 8, "large values between zeros");
}

TEST(SymbolCounts, RandomBlocks) {
    std::mt19937 rng(7);
    const uint32_t sides[] = {1, 2, 3, 7, 63, 64, 65, 129, 256, 300};
    for (int trial = 0; trial < 60; ++trial) {
        const uint32_t w = sides[rng() % std::size(sides)], h = sides[rng() % std::size(sides)];
        const uint32_t zero_percent = rng() % 101;
        const uint32_t spread = 1u << (rng() % 31);
        std::vector<int> v(2 * std::size_t{w} * h);
        for (auto& x : v) {
            if (rng() % 100 < zero_percent) continue;
            x = static_cast<int>(rng() % spread) * ((rng() & 1) ? 1 : -1);
        }
        expect_same_counts(v, w, h, "random trial " + std::to_string(trial));
    }
}

TEST(SymbolCounts, RealResiduals) {
    RYK_REQUIRE_DEM(dem, "lidar_slovenia_1m_float32.tif");
    io::RasterInfo info;
    const auto grid = io::read_gdal_quantized(dem.string(), 0.01, info);
    const predictor::GradientPredictor gradient;
    const predictor::GapPredictor gap;
    std::vector<int> a, b, params;
    for (const uint32_t side : {64u, 128u, 500u}) {
        for (uint32_t y = 0; y + side <= grid.height; y += 3 * side) {
            for (uint32_t x = 0; x + side <= grid.width; x += 2 * side) {
                const partition::BlockView view{&grid, x, y, side, side};
                gradient.encode(view, a, params);
                gap.encode(view, b, params);
                a.insert(a.end(), b.begin(), b.end());
                expect_same_counts(a, side, side, "slovenia block at " + std::to_string(x) + "," + std::to_string(y));
            }
        }
    }
}

}  // namespace
}  // namespace ryk::analyzer::detail
