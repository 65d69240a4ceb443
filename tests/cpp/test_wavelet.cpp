// CDF 5/3 wavelet: the worked values that pin rounding and boundary
// extension, the row-then-column order of the 2-D levels, and exact
// invertibility for every size and level count, extreme values included.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "transform/cdf53.hpp"

namespace {

using ryk::transform::CDF53Transform;

// Sums and differences of these two limits leave the int range, so they test whether the lifting
// steps can still be undone exactly.
constexpr int kMin = std::numeric_limits<int>::min();
constexpr int kMax = std::numeric_limits<int>::max();

// The standard fixes the output of mt19937 for a given seed, so a failing case can be reproduced
// anywhere. Ordinary values run from -1000 to 1000; extreme ones are drawn from the five listed.
std::vector<int> random_values(std::size_t n, uint32_t seed, bool extreme) {
    std::mt19937 rng(seed);
    std::vector<int> v(n);
    const int extremes[] = {kMin, kMax, 0, -1, 1};
    for (int& x : v) x = extreme ? extremes[rng() % 5] : static_cast<int>(rng() % 2001) - 1000;
    return v;
}

TEST(Wavelet1d, WorkedValues) {
    // Coefficients are stored low-pass first, then details. For [5, 8] the detail is 8 - 5 = 3 and
    // the low-pass value is 5 + ((3 + 3 + 2) >> 2) = 7, with the missing left detail mirrored.
    const struct {
        std::vector<int> signal, coefficients;
    } cases[] = {
        {{5, 8}, {7, 3}},
        {{0, -3}, {-1, -3}},  // (-6 + 2) >> 2 rounds toward minus infinity
        {{1, 2, 3}, {1, 3, 0}},
        {{4, 4, 4, 4, 4}, {4, 4, 4, 0, 0}},
        {{1, 2, 3, 4}, {1, 3, 0, 1}},  // the last detail mirrors x_4 onto x_2
        {{9}, {9}},                     // too short to transform
    };
    // Starts empty and is shared by calls of different lengths; the transform sizes it as needed.
    std::vector<int> scratch;
    for (const auto& c : cases) {
        std::vector<int> v = c.signal;
        CDF53Transform::forward_1d(v, 0, 1, static_cast<unsigned>(v.size()), scratch);
        EXPECT_EQ(v, c.coefficients);
        CDF53Transform::inverse_1d(v, 0, 1, static_cast<unsigned>(v.size()), scratch);
        EXPECT_EQ(v, c.signal);
    }
}

TEST(Wavelet1d, StridedSignalLeavesOtherEntriesAlone) {
    // [5, 8] and [1, 2, 3] interleaved with markers at stride 3, from index 1.
    std::vector<int> v{-9, 1, -9, -9, 2, -9, -9, 3, -9};
    std::vector<int> scratch;
    // The arguments after the data are start index, stride and sample count, so this call touches
    // indices 1, 4 and 7 only. Low-pass values 1 and 3 and detail 0 go back into those same slots.
    CDF53Transform::forward_1d(v, 1, 3, 3, scratch);
    EXPECT_EQ(v, (std::vector<int>{-9, 1, -9, -9, 3, -9, -9, 0, -9}));
    EXPECT_GE(scratch.size(), 3u);
    CDF53Transform::inverse_1d(v, 1, 3, 3, scratch);
    EXPECT_EQ(v, (std::vector<int>{-9, 1, -9, -9, 2, -9, -9, 3, -9}));
    // A fourth sample would sit at index 1 + 3 * 3 = 10, past the end of the nine entries.
    EXPECT_THROW(CDF53Transform::forward_1d(v, 1, 3, 4, scratch), std::invalid_argument);
}

TEST(Wavelet2d, ConstantBlockEndsInOneLowLowCoefficient) {
    // A constant signal has zero details and keeps its value in the low-pass half. The region
    // shrinks from 6x4 to 3x2, 2x1 and 1x1, so three levels leave a single 7.
    std::vector<int> v(24, 7);
    CDF53Transform::forward_2d(v, 6, 4, 3);
    std::vector<int> expected(24, 0);
    expected[0] = 7;
    EXPECT_EQ(v, expected);
}

TEST(Wavelet2d, ThreeByOneWithTwoLevels) {
    std::vector<int> v{1, 2, 3};
    // The first level gives {1, 3, 0}. The second transforms only [1, 3]: detail 2, low-pass 1 +
    // ((2 + 2 + 2) >> 2) = 2. Columns of height one stay as they are.
    CDF53Transform::forward_2d(v, 3, 1, 2);
    EXPECT_EQ(v, (std::vector<int>{2, 2, 0}));
    CDF53Transform::inverse_2d(v, 3, 1, 2);
    EXPECT_EQ(v, (std::vector<int>{1, 2, 3}));
}

// Each level transforms the rows of the low-low region, then its columns;
// the order matters because of the rounding.
TEST(Wavelet2d, LevelsAreRowsThenColumnsOfTheShrinkingRegion) {
    const unsigned width = 7;
    const unsigned height = 5;
    const std::vector<int> original = random_values(width * height, 1, false);
    std::vector<int> expected = original;
    std::vector<int> scratch;
    unsigned w = width;
    unsigned h = height;
    for (int level = 0; level < 2; ++level) {
        for (unsigned r = 0; r < h; ++r) CDF53Transform::forward_1d(expected, r * width, 1, w, scratch);
        // The stride is the full block width even on later levels, because the shrinking region
        // stays in place in the top left corner.
        for (unsigned c = 0; c < w; ++c) CDF53Transform::forward_1d(expected, c, width, h, scratch);
        // Halving rounds up, since an odd length has one more low-pass value than details: 7x5
        // becomes 4x3, then 2x2.
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    std::vector<int> v = original;
    CDF53Transform::forward_2d(v, width, height, 2);
    EXPECT_EQ(v, expected);
}

TEST(Wavelet2d, InverseUndoesForwardForEverySizeAndLevelCount) {
    uint32_t seed = 10;
    // Level counts far beyond what a size allows are included, up to the largest unsigned value.
    // Both directions have to stop at the same depth, or the inverse would start from the wrong
    // region.
    for (unsigned width = 1; width <= 19; ++width)
        for (unsigned height = 1; height <= 19; height += (height < 5 ? 1 : 3))
            for (unsigned levels : {0u, 1u, 2u, 3u, 6u, 0xFFFFFFFFu})
                for (bool extreme : {false, true}) {
                    const std::vector<int> original = random_values(width * height, seed++, extreme);
                    std::vector<int> v = original;
                    CDF53Transform::forward_2d(v, width, height, levels);
                    // With no levels, or with a single sample, there is nothing to transform and
                    // the data must come back unchanged.
                    if (levels == 0 || width * height == 1) {
                        EXPECT_EQ(v, original);
                    }
                    CDF53Transform::inverse_2d(v, width, height, levels);
                    ASSERT_EQ(v, original) << width << "x" << height << " levels " << levels;
                }
    // Adds a full 512 block, a size one past a power of two in both directions, and a single
    // column where only the vertical pass has work.
    for (const auto& [width, height] : {std::pair{512u, 512u}, std::pair{513u, 257u}, std::pair{1u, 600u}})
        for (bool extreme : {false, true}) {
            const std::vector<int> original = random_values(std::size_t{width} * height, seed++, extreme);
            std::vector<int> v = original;
            CDF53Transform::forward_2d(v, width, height, 3);
            CDF53Transform::inverse_2d(v, width, height, 3);
            ASSERT_EQ(v, original) << width << "x" << height;
        }
}

TEST(Wavelet2d, RejectsDataShorterThanTheBlock) {
    // A 4x3 block needs 12 values, so this vector is exactly one short.
    std::vector<int> v(11);
    EXPECT_THROW(CDF53Transform::forward_2d(v, 4, 3, 1), std::invalid_argument);
    EXPECT_THROW(CDF53Transform::inverse_2d(v, 4, 3, 1), std::invalid_argument);
}

}  // namespace
