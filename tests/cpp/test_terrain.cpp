// Quantization, dequantization and NoData inpainting of the terrain grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ryk/terrain.hpp"
#include "terrain/quantize_kernel.hpp"

namespace {

using ryk::TerrainView;
using ryk::terrain::IntGrid;

// Checks the conversion between double samples and the int32 grid that stands for them at a given
// precision. view_of wraps a vector as quantizer input and grid_of builds a grid by hand, so each
// direction can be tested without the other. quantize_pixels rounds, marks holes in the mask and
// leaves 0 under them; quantize also fills those holes from their neighbours; the dequantize
// functions multiply back and use the mask to put NoData in place. Table-driven cases hold the
// rounding and filling arithmetic, while larger grids and windows hold the equivalence, bounds and
// speed-sensitive paths.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The view borrows the vector's storage, so the vector must outlive it. Nothing compares
// data.size() with width * height, so the caller has to pass matching dimensions.
TerrainView view_of(const std::vector<double>& data, uint32_t width, uint32_t height,
                    std::optional<double> nodata = std::nullopt) {
    TerrainView view;
    view.data = data.data();
    view.width = width;
    view.height = height;
    view.nodata = nodata;
    return view;
}

// Sizes are deliberately not compared with width * height: RejectsInconsistentGrids relies on
// being able to build grids whose vectors are too short or empty.
IntGrid grid_of(uint32_t width, uint32_t height, std::vector<int32_t> values, std::vector<uint8_t> mask) {
    IntGrid grid;
    grid.width = width;
    grid.height = height;
    grid.values = std::move(values);
    grid.nodata_mask = std::move(mask);
    return grid;
}

// ---- quantization -------------------------------------------------------

// What one sample becomes: a value, NoData, or a refusal (its quantized value
// does not fit in int32).
enum class Outcome { value, nodata, out_of_range };

// Precision comes first and the sample second. For a NoData outcome expected is 0, the value left
// under a masked pixel; for out_of_range it is not read, because the test returns before comparing
// values.
struct QuantizeCase {
    double precision;
    double sample;
    int32_t expected;
    Outcome outcome = Outcome::value;
};

class QuantizeSample : public ::testing::TestWithParam<QuantizeCase> {};

TEST_P(QuantizeSample, RoundsTiesAwayFromZeroAndRefusesWhatDoesNotFit) {
    const auto& c = GetParam();
    const std::vector<double> data{c.sample};
    if (c.outcome == Outcome::out_of_range) {
        EXPECT_THROW(ryk::terrain::quantize_pixels(view_of(data, 1, 1), c.precision), std::invalid_argument)
            << "sample " << c.sample << " at precision " << c.precision;
        return;
    }
    // Starts at a value no 1 x 1 input can produce, so the final check also proves that the
    // counter is written when there is nothing to count.
    uint64_t nonfinite = 99;
    const IntGrid grid = ryk::terrain::quantize_pixels(view_of(data, 1, 1), c.precision, &nonfinite);
    ASSERT_EQ(grid.values.size(), 1u);
    EXPECT_EQ(grid.values[0], c.expected) << "sample " << c.sample << " at precision " << c.precision;
    EXPECT_EQ(grid.nodata_mask[0], c.outcome == Outcome::nodata ? 1 : 0);
    EXPECT_EQ(nonfinite, c.outcome == Outcome::nodata ? 1u : 0u);
}

constexpr auto kOut = Outcome::out_of_range;
constexpr auto kHole = Outcome::nodata;

// At precision 0.5, 1.25 becomes 2.5 and rounds away from zero to 3. 0.49999999999999994 catches
// rounding done as floor(x + 0.5), since that sum is already 1.0 in double. An infinite sample is
// a hole, but a finite sample whose scaled value becomes infinite is a refusal: the reciprocal of
// 1e-310 overflows to infinity, and so does 1e300 * 1e300. The two cases must therefore be told
// apart by the sample and not by the product.
INSTANTIATE_TEST_SUITE_P(
    Table, QuantizeSample,
    ::testing::Values(QuantizeCase{0.5, 1.25, 3}, QuantizeCase{0.5, -1.25, -3}, QuantizeCase{1.0, 2.5, 3},
                      QuantizeCase{1.0, -2.5, -3}, QuantizeCase{1.0, 0.49999999999999994, 0},
                      QuantizeCase{1.0, -0.49999999999999994, 0}, QuantizeCase{1.0, 3.0e9, 0, kOut},
                      QuantizeCase{1.0, -3.0e9, 0, kOut},
                      // the int32 ends themselves fit; half a step beyond them does not
                      QuantizeCase{1.0, 2147483646.5, 2147483647}, QuantizeCase{1.0, 2147483647.4, 2147483647},
                      QuantizeCase{1.0, 2147483647.5, 0, kOut}, QuantizeCase{1.0, 2147483646.4, 2147483646},
                      QuantizeCase{1.0, -2147483648.4, -2147483647 - 1}, QuantizeCase{1.0, -2147483648.5, 0, kOut},
                      QuantizeCase{1.0, -2147483648.6, 0, kOut}, QuantizeCase{1.0, 1e300, 0, kOut},
                      QuantizeCase{1.0, -1e300, 0, kOut}, QuantizeCase{1e-300, 1e300, 0, kOut},
                      QuantizeCase{1.0, kNaN, 0, kHole}, QuantizeCase{1.0, kInf, 0, kHole},
                      QuantizeCase{1.0, -kInf, 0, kHole}, QuantizeCase{1e-310, 1.0, 0, kOut},
                      QuantizeCase{1e-300, 1.0, 0, kOut}, QuantizeCase{1e-9, 2.14, 2140000000},
                      QuantizeCase{1e-9, 2.2, 0, kOut}, QuantizeCase{0.01, -3.4e38, 0, kOut},
                      QuantizeCase{0.01, 254.97, 25497}, QuantizeCase{0.1, 0.35, 4}));

// The message names the value, its pixel, the precision and both ways out:
// a precision at which every sample fits (checked to fit), and NoData.
TEST(Quantize, OutOfRangeMessageNamesValuePixelAndRemedies) {
    // Index 4 in a grid 3 wide is column 1, row 1, which the message prints as (1, 1). The
    // suggested precision follows from 3.0e9 / 2147483647 = 1.397, rounded up to 1.4; rounding
    // down to 1.3 would give about 2307692308, which still does not fit.
    const std::vector<double> data{100.25, 100.25, 100.25, 100.25, 3.0e9, 100.25};
    try {
        ryk::terrain::quantize_pixels(view_of(data, 3, 2), 1.0);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "Value 3000000000 at pixel (1, 1) does not fit in a 32-bit integer at precision 1: use "
                     "precision 1.4 or coarser, or, if it is a fill value, declare it as the raster's NoData value");
    }
    // Follows the advice from the message: 3.0e9 / 1.4 is about 2142857143, just below the int32
    // maximum of 2147483647.
    const std::vector<double> fits{100.25, 3.0e9};
    EXPECT_NO_THROW(ryk::terrain::quantize_pixels(view_of(fits, 2, 1), 1.4));

    // A declared fill is NoData, so the same value is no longer a problem.
    const std::vector<double> fill{1.0, -3.4e38};
    EXPECT_NO_THROW(ryk::terrain::quantize_pixels(view_of(fill, 2, 1, -3.4e38), 0.01));
}

// The reciprocal is computed once and multiplied: for precision 0.1, 0.35 * 10
// is 3.5 exactly, while 0.35 / 0.1 is 3.4999999999999996. Dividing would give 3.
TEST(Quantize, MultipliesByTheReciprocalInsteadOfDividing) {
    // Guards the premise of the test. If both ways of computing rounded to the same integer, the
    // check below would pass for either of them and prove nothing.
    ASSERT_NE(std::round(0.35 / 0.1), std::round(0.35 * (1.0 / 0.1)));
    const std::vector<double> data{0.35};
    EXPECT_EQ(ryk::terrain::quantize_pixels(view_of(data, 1, 1), 0.1).values[0], 4);
}

TEST(Quantize, FastRoundingMatchesStdRoundEverywhere) {
    // The fixed seed makes a failure repeatable.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> wide(-3.0e9, 3.0e9);
    std::uniform_int_distribution<int64_t> ints(-3'000'000'000LL, 3'000'000'000LL);
    // Describes what quantize_sample does on its own: it saturates at the int32 ends, where
    // quantize_pixels throws for a sample that does not fit. The lower end is written as
    // -2147483647 - 1 because 2147483648 is not an int literal that can be negated within 32 bits.
    const auto reference = [](double p) -> int32_t {
        const double q = std::round(p);
        if (std::isnan(q) || std::isinf(q)) return 0;
        if (q >= 2147483647.0) return 2147483647;
        if (q <= -2147483648.0) return -2147483647 - 1;
        return static_cast<int32_t>(q);
    };
    for (int i = 0; i < 200000; ++i) {
        const double a = wide(rng);
        // Integers up to 3e9 plus 0.5 are exact in double, so these are true ties. The next line
        // moves one representable step off the tie, up for odd i and down for even i, where a
        // rounding shortcut is most likely to pick the wrong side. The range passes both int32
        // ends, so saturation is exercised too, and a * 1e-9 covers values between -3 and 3.
        const double tie = static_cast<double>(ints(rng)) + 0.5;
        const double near_tie = std::nextafter(tie, (i & 1) ? kInf : -kInf);
        for (const double v : {a, tie, near_tie, a * 1e-9}) {
            ASSERT_EQ(ryk::terrain::detail::quantize_sample(v, 1.0), reference(v)) << v;
        }
    }
}

TEST(Quantize, MarksNoDataByEqualityAndInpaintsOnlyInQuantize) {
    // 3 x 3, centre equals NoData (-9999); the NaN corner is NoData as well.
    const std::vector<double> data{10, 20, 30, 40, -9999, 60, 70, 80, kNaN};
    const auto view = view_of(data, 3, 3, -9999.0);

    // The declared -9999 and the NaN are both masked, but only the NaN is counted, because the
    // counter is for non-finite samples that are not explained by the declared NoData value.
    uint64_t nonfinite = 0;
    const IntGrid raw = ryk::terrain::quantize_pixels(view, 1.0, &nonfinite);
    EXPECT_EQ(raw.values, (std::vector<int32_t>{10, 20, 30, 40, 0, 60, 70, 80, 0}));
    EXPECT_EQ(raw.nodata_mask, (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(nonfinite, 1u);

    // The centre becomes (20 + 40 + 60 + 80) / 4 = 50. The mask has to stay as it was, since it is
    // what still distinguishes a filled hole from a measured sample.
    const IntGrid filled = ryk::terrain::quantize(view, 1.0);
    EXPECT_EQ(filled.values[4], 50);
    EXPECT_EQ(filled.nodata_mask, raw.nodata_mask);
}

// NaN and infinities are never elevations, whether or not a NoData value is
// declared; the count tells a caller without one that it must record NaN.
TEST(Quantize, NaNAndInfinityAreNoDataWithoutANoDataValue) {
    const std::vector<double> data{-9999, kNaN, kInf, 5, -kInf, 7};
    uint64_t nonfinite = 0;
    const IntGrid grid = ryk::terrain::quantize(view_of(data, 3, 2), 1.0, &nonfinite);
    EXPECT_EQ(grid.nodata_mask, (std::vector<uint8_t>{0, 1, 1, 0, 1, 0}));
    EXPECT_EQ(nonfinite, 3u);
    EXPECT_EQ(grid.values[0], -9999);
    EXPECT_EQ(grid.values[5], 7);
    EXPECT_NE(grid.values[1], 0);  // inpainted from its neighbours

    // nonfinite still holds 3 from the call above, so getting 0 here shows that a call sets the
    // counter and does not add to it.
    const std::vector<double> finite{-9999, 1, 2, 5};
    const IntGrid plain = ryk::terrain::quantize(view_of(finite, 2, 2), 1.0, &nonfinite);
    EXPECT_EQ(plain.nodata_mask, (std::vector<uint8_t>(4, 0)));
    EXPECT_EQ(nonfinite, 0u);
}

// Float rasters commonly declare NaN as NoData. IEEE equality would match no
// sample, so the holes would be stored as valid zeros; a NaN sample must be
// NoData instead, and so is an infinite one (counted: NaN was declared, it was not).
TEST(Quantize, NaNNoDataValueMarksNaNSamples) {
    // The negated NaN checks that the sign of a NaN makes no difference. Index 3 is the infinity,
    // the one sample the counter reports.
    const std::vector<double> data{1, kNaN, 3, kInf, 5, -kNaN};
    const auto view = view_of(data, 3, 2, kNaN);
    uint64_t nonfinite = 0;
    const IntGrid raw = ryk::terrain::quantize_pixels(view, 1.0, &nonfinite);
    EXPECT_EQ(raw.nodata_mask, (std::vector<uint8_t>{0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(raw.values, (std::vector<int32_t>{1, 0, 3, 0, 5, 0}));
    EXPECT_EQ(nonfinite, 1u);

    const IntGrid filled = ryk::terrain::quantize(view, 1.0);
    // Index 1 is in the top row, with 1 and 3 beside it and 5 below, giving 3. Index 5 is the
    // bottom right corner, with 3 above and 5 to its left, giving 4.
    EXPECT_EQ(filled.values[1], (1 + 3 + 5) / 3);
    EXPECT_EQ(filled.values[5], (3 + 5) / 2);

    // The filled values are ordinary integers, so the NaNs that come back are put there through
    // the mask. The infinity also returns as NaN, because the grid records that a sample is a hole
    // and not which kind it was.
    const auto back = ryk::terrain::dequantize(filled, 1.0, kNaN, {});
    EXPECT_TRUE(std::isnan(back.data[1]));
    EXPECT_TRUE(std::isnan(back.data[3]));
    EXPECT_TRUE(std::isnan(back.data[5]));
}

TEST(Quantize, EmptyAndOversizedViews) {
    TerrainView empty;
    empty.width = 7;  // height 0: no data needed
    const IntGrid grid = ryk::terrain::quantize(empty, 1.0);
    EXPECT_TRUE(grid.values.empty());
    EXPECT_TRUE(grid.nodata_mask.empty());
    EXPECT_EQ(grid.width, 7u);
    EXPECT_TRUE(ryk::terrain::dequantize(grid, 1.0, 0.0, {}).data.empty());

    // 65536 x 65536 = 2^32 pixels cannot be indexed; rejected before touching data.
    const double sample = 0.0;
    // Only one sample stands behind the pointer, so the size check has to come before any read of
    // the pixels. In uint32_t arithmetic 65536 * 65536 wraps to 0 and would look like an empty
    // view.
    TerrainView huge;
    huge.data = &sample;
    huge.width = 65536;
    huge.height = 65536;
    EXPECT_THROW(ryk::terrain::quantize_pixels(huge, 1.0), std::runtime_error);

    TerrainView no_data;
    no_data.width = 2;
    no_data.height = 2;
    EXPECT_THROW(ryk::terrain::quantize_pixels(no_data, 1.0), std::invalid_argument);
}

// ---- dequantization -----------------------------------------------------

TEST(Dequantize, NoDataValueReplacesMaskedPixelsOnlyWhenGiven) {
    // The last mask byte is 2 to show that any non-zero byte marks a hole, not just 1.
    const IntGrid grid = grid_of(2, 2, {1, 7, -3, 4}, {0, 1, 0, 2});
    std::vector<double> out(4);

    ryk::terrain::dequantize_rows(grid, 0, 2, 0.25, -9999.0, out.data());
    EXPECT_EQ(out, (std::vector<double>{0.25, -9999.0, -0.75, -9999.0}));

    // Without a NoData value the stored integer is scaled like any other, so the masked 7 comes
    // out as 7 * 0.25 = 1.75. In a quantized grid this would be the inpainted value.
    ryk::terrain::dequantize_rows(grid, 0, 2, 0.25, std::nullopt, out.data());
    EXPECT_EQ(out, (std::vector<double>{0.25, 1.75, -0.75, 1.0}));

    // An empty mask means that no pixel is a hole, so -9999 is not written even though it is
    // given.
    IntGrid no_mask = grid;
    no_mask.nodata_mask.clear();
    ryk::terrain::dequantize_rows(no_mask, 0, 2, 2.0, -9999.0, out.data());
    EXPECT_EQ(out, (std::vector<double>{2.0, 14.0, -6.0, 8.0}));
}

TEST(Dequantize, RowRangeLandsAtTheStartOfTheBuffer) {
    const IntGrid grid = grid_of(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, std::vector<uint8_t>(9, 0));
    // One slot more than the row of three needs; the untouched -1 shows that nothing is written
    // past the requested rows.
    std::vector<double> out(4, -1.0);
    ryk::terrain::dequantize_rows(grid, 1, 1, 1.0, std::nullopt, out.data());
    EXPECT_EQ(out, (std::vector<double>{4, 5, 6, -1}));

    ryk::terrain::dequantize_rows(grid, 3, 0, 1.0, std::nullopt, nullptr);  // nothing to write
    // The arguments are a first row and a row count, so 2 and 2 would end at row 4 of a grid with
    // 3 rows. The empty range starting at row 3 above is still valid.
    EXPECT_THROW(ryk::terrain::dequantize_rows(grid, 2, 2, 1.0, std::nullopt, out.data()), std::invalid_argument);
    IntGrid short_grid = grid;
    short_grid.values.pop_back();
    EXPECT_THROW(ryk::terrain::dequantize(short_grid, 1.0, std::nullopt, {}), std::invalid_argument);
}

// The decoder's workers convert each superblock's window of a band on their
// own: every window must give the bytes the whole-row conversion gives, and
// the first pixel (in row order) that require_fits refuses, found pixel by pixel.
TEST(Dequantize, WindowMatchesWholeRowsAndFindsItsFirstMisfit) {
    using ryk::terrain::SampleType;
    // 7 x 5: fits everything but a few pixels; masked pixels hold values that fit nothing.
    std::vector<int32_t> values(35);
    std::vector<uint8_t> mask(35, 0);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(i * 37 % 101) - 50;
    // Whether these are misfits depends on the precision as well as the type: 40000 is beyond
    // Int16 at precision 1, but at 0.5 it becomes 20000 and is within range. That is why the
    // expected index is worked out per combination below and not written down.
    values[9] = 40000;          // row 1, column 2: too large for Int16
    values[24] = -70000;        // row 3, column 3: too small for Int16 and UInt16
    values[30] = 2147483647;    // row 4, column 2: too large for Int16 and UInt16; Float32 keeps it at precision 1
    mask[12] = mask[20] = 1;
    values[12] = values[20] = 2000000000;
    const IntGrid grid = grid_of(7, 5, values, mask);
    struct Window {
        uint32_t x, y, w, h;
    };
    // Given as x, y, width, height: the whole grid, a block at the right edge, one row, one
    // column, the bottom right block and the last pixel alone.
    const Window windows[] = {{0, 0, 7, 5}, {3, 0, 4, 5}, {0, 2, 7, 1}, {2, 1, 1, 4}, {4, 3, 3, 2}, {6, 4, 1, 1}};
    for (const SampleType type : {SampleType::int16, SampleType::uint16, SampleType::int32, SampleType::float32,
                                  SampleType::float64})
        for (const double precision : {1.0, 0.5, 3e-5})
            for (const std::optional<double> nodata : {std::optional<double>{}, std::optional<double>{9.0}}) {
                SCOPED_TRACE(std::string(ryk::terrain::sample_type_name(type)) + " at " + std::to_string(precision) +
                             (nodata ? " with NoData" : ""));
                const std::size_t size = ryk::terrain::sample_type_size(type);
                std::vector<unsigned char> whole(35 * size);
                ryk::terrain::dequantize_rows_as(grid, 0, 5, precision, nodata, type, whole.data());
                for (const Window& win : windows) {
                    SCOPED_TRACE("window at " + std::to_string(win.x) + ", " + std::to_string(win.y));
                    // A wider buffer than the window: rows land at their stride, and nothing else is written.
                    const std::size_t stride = (win.w + 2) * size;
                    // The filler byte makes writes outside the window visible. For a window 4 wide
                    // in Int16 the stride is 12 bytes: 8 for samples and 4 that must still be
                    // 0xAB.
                    std::vector<unsigned char> got(win.h * stride, 0xAB);
                    const int64_t misfit = ryk::terrain::dequantize_window_as(grid, win.x, win.y, win.w, win.h,
                                                                              precision, nodata, type, got.data(),
                                                                              stride);
                    int64_t expected = -1;
                    for (uint32_t r = 0; r < win.h; ++r) {
                        const std::size_t from = ((win.y + r) * 7 + win.x) * size;
                        EXPECT_TRUE(std::equal(got.begin() + r * stride, got.begin() + r * stride + win.w * size,
                                               whole.begin() + from));
                        EXPECT_TRUE(std::all_of(got.begin() + r * stride + win.w * size, got.begin() + (r + 1) * stride,
                                                [](unsigned char b) { return b == 0xAB; }));
                        for (uint32_t c = 0; c < win.w && expected < 0; ++c) {
                            const std::size_t i = (win.y + r) * 7 + win.x + c;
                            // A grid of one pixel makes require_fits answer for that pixel alone.
                            // The loop condition keeps the first refusal in row order, while the
                            // outer loop goes on comparing the bytes of the remaining rows.
                            const IntGrid pixel = grid_of(1, 1, {values[i]}, {mask[i]});
                            try {
                                ryk::terrain::require_fits(pixel, precision, nodata, type);
                            } catch (std::invalid_argument const&) {
                                // The index counts pixels of the whole grid, not of the window: in
                                // the window {2, 1, 1, 4}, a misfit in its first pixel is reported
                                // as 1 * 7 + 2 = 9.
                                expected = static_cast<int64_t>(i);
                            }
                        }
                    }
                    EXPECT_EQ(misfit, expected);
                }
            }
    std::vector<unsigned char> out(8);
    // An empty window may sit at the far corner, with no buffer and no stride, and reports no
    // misfit. The two windows after it reach one column and one row past the grid; the 8-byte
    // buffer would hold either, so it is the bounds that are refused.
    EXPECT_EQ(ryk::terrain::dequantize_window_as(grid, 7, 5, 0, 0, 1.0, std::nullopt, SampleType::int16, nullptr, 0),
              -1);
    EXPECT_THROW(ryk::terrain::dequantize_window_as(grid, 6, 0, 2, 1, 1.0, std::nullopt, SampleType::int16,
                                                    out.data(), 4),
                 std::invalid_argument);
    EXPECT_THROW(ryk::terrain::dequantize_window_as(grid, 0, 4, 1, 2, 1.0, std::nullopt, SampleType::int16,
                                                    out.data(), 2),
                 std::invalid_argument);
}

TEST(Dequantize, WholeGridKeepsTransformAndLeavesProjectionEmpty) {
    const std::vector<double> data{100.004, 99.996, -7, 12.345};
    TerrainView view = view_of(data, 2, 2, -7.0);
    view.wkt_projection = "LOCAL_CS[\"x\"]";
    const IntGrid grid = ryk::terrain::quantize(view, 0.01);
    const ryk::GeoTransform gt{10, 2, 0.5, 20, -0.25, -2};
    const auto raster = ryk::terrain::dequantize(grid, 0.01, -7.0, gt);
    EXPECT_EQ(raster.width, 2u);
    EXPECT_EQ(raster.height, 2u);
    EXPECT_TRUE(raster.wkt_projection.empty());
    EXPECT_EQ(raster.nodata, std::optional<double>(-7.0));
    EXPECT_EQ(raster.transform.rotation_x, 0.5);
    EXPECT_EQ(raster.transform.rotation_y, -0.25);
    // 100.004 and 99.996 both quantize to 10000, and 12.345 becomes 1235. The expected numbers are
    // written as products because the comparison is exact, and the product of the integer and the
    // precision need not equal the decimal literal.
    EXPECT_EQ(raster.data, (std::vector<double>{10000 * 0.01, 10000 * 0.01, -7.0, 1235 * 0.01}));
}

// ---- inpainting ---------------------------------------------------------

struct InpaintCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores, as GoogleTest requires.
    const char* name;
    uint32_t width;
    uint32_t height;
    std::vector<int32_t> values;
    std::vector<uint8_t> mask;
    std::vector<int32_t> expected;
};

class Inpaint : public ::testing::TestWithParam<InpaintCase> {};

TEST_P(Inpaint, FillsFromKnownFourNeighbours) {
    const auto& c = GetParam();
    IntGrid grid = grid_of(c.width, c.height, c.values, c.mask);
    ryk::terrain::inpaint(grid);
    EXPECT_EQ(grid.values, c.expected);
    // Filling changes values only; were the mask cleared, dequantizing could no longer restore
    // NoData in the holes.
    EXPECT_EQ(grid.nodata_mask, c.mask);
}

// Holes fill in rings, and a pixel averages just the neighbours known before its own ring. In
// two_rings the outer holes become 7 and 1 first, then the middle one (7 + 1) / 2 = 4. Division
// truncates toward zero: (-3 + 0) / 2 gives -1, not -2. The last case sums to 4294967294, more
// than 32 signed bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Table, Inpaint,
    ::testing::Values(
        InpaintCase{"centre_ignores_corners", 3, 3, {10, 20, 30, 40, 0, 60, 70, 80, 90},
                    {0, 0, 0, 0, 1, 0, 0, 0, 0}, {10, 20, 30, 40, 50, 60, 70, 80, 90}},
        InpaintCase{"corner_truncates", 2, 2, {0, 5, 6, 100}, {1, 0, 0, 0}, {5, 5, 6, 100}},
        InpaintCase{"truncates_toward_zero", 3, 1, {-3, 0, 0}, {0, 1, 0}, {-3, -1, 0}},
        InpaintCase{"two_rings", 5, 1, {7, 0, 0, 0, 1}, {0, 1, 1, 1, 0}, {7, 7, 4, 1, 1}},
        InpaintCase{"no_wrap_between_rows", 3, 2, {0, 0, 9, 4, 0, 0}, {1, 1, 0, 0, 1, 1},
                    // (0,0): only down=4. (1,0): right=9. (1,1): left=4. (2,1): up=9.
                    {4, 9, 9, 4, 4, 9}},
        InpaintCase{"non_zero_mask_bytes_count", 3, 1, {2, 77, 4}, {0, 255, 0}, {2, 3, 4}},
        InpaintCase{"nothing_missing", 2, 1, {3, 4}, {0, 0}, {3, 4}},
        InpaintCase{"everything_missing", 2, 2, {0, 0, 0, 0}, {1, 1, 1, 1}, {0, 0, 0, 0}},
        InpaintCase{"extremes_do_not_overflow", 3, 1, {2147483647, 0, 2147483647}, {0, 1, 0},
                    {2147483647, 2147483647, 2147483647}}),
    [](const auto& info) { return std::string(info.param.name); });

// A large grid whose only valid pixels are its first column: ring d is column
// d, and each of its pixels sees only its left neighbour as known, so every
// row copies its first value across ~2000 rings. A ring-by-ring rescan of the
// whole grid would take billions of steps here.
TEST(InpaintLarge, ThousandsOfRingsOverAMillionPixels) {
    const uint32_t width = 2000;
    const uint32_t height = 1000;
    IntGrid grid = grid_of(width, height, std::vector<int32_t>(size_t{width} * height, 0),
                           std::vector<uint8_t>(size_t{width} * height, 1));
    // Each row gets its own seed, from -1000 in row 0 to 1997 in row 999, so a value leaking in
    // from the row above or below would show.
    for (uint32_t row = 0; row < height; ++row) {
        grid.values[size_t{row} * width] = static_cast<int32_t>(row) * 3 - 1000;
        grid.nodata_mask[size_t{row} * width] = 0;
    }
    const auto mask_before = grid.nodata_mask;
    ryk::terrain::inpaint(grid);
    EXPECT_EQ(grid.nodata_mask, mask_before);
    for (uint32_t row = 0; row < height; ++row)
        for (uint32_t col = 0; col < width; ++col)
            ASSERT_EQ(grid.values[size_t{row} * width + col], static_cast<int32_t>(row) * 3 - 1000)
                << "col " << col << " row " << row;
}

// A big round hole in a flat surface fills flat; a single valid pixel fills
// the whole grid with its value.
TEST(InpaintLarge, BigHoleInFlatSurfaceAndSingleSeed) {
    const uint32_t n = 1500;
    IntGrid grid = grid_of(n, n, std::vector<int32_t>(size_t{n} * n, -42), std::vector<uint8_t>(size_t{n} * n, 0));
    for (uint32_t row = 0; row < n; ++row)
        for (uint32_t col = 0; col < n; ++col) {
            // Subtracting a double converts the unsigned column first; an integer subtraction
            // would wrap for columns left of 700. The hole spans columns 101 to 1299 and rows 201
            // to 1399, so it is surrounded by valid pixels on all sides.
            const double dx = col - 700.0, dy = row - 800.0;
            if (dx * dx + dy * dy < 600.0 * 600.0) {
                grid.values[size_t{row} * n + col] = 0;
                grid.nodata_mask[size_t{row} * n + col] = 1;
            }
        }
    ryk::terrain::inpaint(grid);
    for (const int32_t v : grid.values) ASSERT_EQ(v, -42);

    IntGrid seed = grid_of(n, n, std::vector<int32_t>(size_t{n} * n, 0), std::vector<uint8_t>(size_t{n} * n, 1));
    // The seed is in the bottom right corner, which puts the opposite corner 1499 + 1499 = 2998
    // steps away.
    seed.values[size_t{n} * n - 1] = 1234;
    seed.nodata_mask[size_t{n} * n - 1] = 0;
    ryk::terrain::inpaint(seed);
    for (const int32_t v : seed.values) ASSERT_EQ(v, 1234);
}

TEST(InpaintLarge, RejectsInconsistentGrids) {
    IntGrid grid = grid_of(2, 2, {1, 2, 3}, {0, 0, 0, 1});
    EXPECT_THROW(ryk::terrain::inpaint(grid), std::invalid_argument);
    // Unlike dequantize_rows, which reads an empty mask as having no holes, inpaint demands a mask
    // of full size.
    grid = grid_of(2, 2, {1, 2, 3, 4}, {});
    EXPECT_THROW(ryk::terrain::inpaint(grid), std::invalid_argument);
    // The vectors are empty on purpose: a pixel count computed in 32 bits would wrap to 0 and
    // match them, so the refusal depends on a wider product or a separate size limit.
    grid = grid_of(65536, 65536, {}, {});
    EXPECT_THROW(ryk::terrain::inpaint(grid), std::invalid_argument);
}

}  // namespace
