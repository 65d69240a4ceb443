// The analysis report built from in-memory grids: grid statistics,
// correlations, digit planes, the selection tallies and their sums, precision
// estimates, thread independence and grids without pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "analyzer/analysis_steps.hpp"
#include "analyzer/analyzer.hpp"

namespace {

using ryk::analyzer::AnalysisReport;
using ryk::analyzer::AnalyzerOptions;
using ryk::analyzer::SuperblockTally;
using ryk::coding::CodingParameters;
using ryk::terrain::IntGrid;

// Takes both vectors by value and moves them in without comparing their sizes with w * h, so a
// test can also build a grid that does not fit its size. An empty mask means that no pixel is
// NoData.
IntGrid make_grid(uint32_t w, uint32_t h, std::vector<int32_t> values, std::vector<uint8_t> mask = {}) {
    IntGrid g;
    g.width = w;
    g.height = h;
    g.values = std::move(values);
    g.nodata_mask = std::move(mask);
    return g;
}

// Smooth slope with a ripple and some noise: exercises several predictors,
// splits and second-order predictors.
IntGrid synthetic_terrain(uint32_t w, uint32_t h, int32_t amplitude = 400) {
    IntGrid g = make_grid(w, h, std::vector<int32_t>(static_cast<std::size_t>(w) * h));
    // The seed is fixed and the generator steps in uint32_t, which wraps modulo 2^32, so the same
    // arguments give the same grid on each call. The thread test and the coarse-estimate test rely
    // on such repeatable input.
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const double ripple = amplitude * std::sin(x * 0.02) * std::cos(y * 0.015);
            // The top byte of the state modulo 5, less 2, gives noise from -2 to 2.
            const int noise = static_cast<int>((seed >> 24) % 5) - 2;
            // A step of 250 in the upper right part breaks the smooth slope. For a 70 x 90 grid it
            // covers columns 36 to 69 of rows 0 to 29.
            const int32_t cliff = (x > w / 2 && y < h / 3) ? 250 : 0;
            // The slope is added to the ripple as a double and truncated toward zero once; noise
            // and cliff are integers added afterwards. With a negative ripple the sum may fall
            // below 0, which the conversion to a signed type allows.
            g.values[static_cast<std::size_t>(y) * w + x] =
                static_cast<int32_t>(3 * x + 2 * y + ripple) + noise + cliff;
        }
    return g;
}

// Runs the whole analysis with just precision, threads and the wavelet switch open to the tests.
// It uses two threads by default, so tests that name no count go through the threaded setting too.
AnalysisReport analyze(const IntGrid& g, double precision, uint32_t threads = 2, bool wavelets = false) {
    const auto params = CodingParameters::make(precision, 0, 0, false, threads);
    return ryk::analyzer::analyze_terrain(g, {}, params, AnalyzerOptions{wavelets});
}

// Gathers the report's floating-point figures into one list and fails on the first NaN or
// infinity. Such values would come from dividing by a zero pixel count, a zero variance or an
// empty file size, hence its use on fully masked and empty grids.
bool all_finite(const AnalysisReport& r) {
    std::vector<double> v = {r.precision, r.quantized.min_val, r.quantized.max_val, r.quantized.mean,
                             r.quantized.stddev, r.corr_h, r.corr_v, r.corr_d, r.chosen_usage_pct,
                             r.second_order_usage_pct, r.residual_pool_savings_bits, r.second_order_savings_bpp,
                             r.budget.magnitude_class_bpp, r.budget.zero_run_bpp, r.budget.remainder_bpp,
                             r.budget.params_bpp, r.budget.overhead_bpp, r.budget.total_bpp,
                             r.estimated_file_bytes, r.estimated_compression_ratio, r.predictor_estimate_bpp,
                             r.wavelet_estimate_bpp};
    for (const auto& d : r.digit_planes) v.push_back(d.bpp);
    for (const auto& e : r.precision_estimates) v.insert(v.end(), {e.precision, e.bpp, e.estimated_file_bytes});
    for (const auto& p : r.predictors) v.insert(v.end(), {p.selection_bpp, p.shannon_bpp, p.avg_abs_residual});
    for (double d : v)
        if (!std::isfinite(d)) return false;
    return true;
}

// Field-by-field equality, doubles compared bit for bit.
void expect_same_report(const AnalysisReport& a, const AnalysisReport& b) {
    // Comparing bytes is stricter than ==: 0.0 and -0.0 differ, and a sum added up in another
    // order shows even in its last bit. A NaN equals another only with the same bits.
    auto same = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
    EXPECT_EQ(a.nodata_pixels, b.nodata_pixels);
    EXPECT_TRUE(same(a.corr_h, b.corr_h) && same(a.corr_v, b.corr_v) && same(a.corr_d, b.corr_d));
    // A size mismatch leaves this helper at once, before the loop could index past the end of the
    // shorter list.
    ASSERT_EQ(a.predictors.size(), b.predictors.size());
    for (std::size_t i = 0; i < a.predictors.size(); ++i) {
        EXPECT_EQ(a.predictors[i].id, b.predictors[i].id);
        EXPECT_TRUE(same(a.predictors[i].selection_bpp, b.predictors[i].selection_bpp));
        EXPECT_TRUE(same(a.predictors[i].shannon_bpp, b.predictors[i].shannon_bpp));
        EXPECT_TRUE(same(a.predictors[i].avg_abs_residual, b.predictors[i].avg_abs_residual));
        EXPECT_EQ(a.predictors[i].usage_blocks, b.predictors[i].usage_blocks);
    }
    EXPECT_EQ(a.chosen_predictor_id, b.chosen_predictor_id);
    EXPECT_TRUE(same(a.chosen_usage_pct, b.chosen_usage_pct));
    EXPECT_TRUE(same(a.second_order_usage_pct, b.second_order_usage_pct));
    EXPECT_EQ(a.residual_predictor_blocks, b.residual_predictor_blocks);
    EXPECT_TRUE(same(a.residual_pool_savings_bits, b.residual_pool_savings_bits));
    EXPECT_EQ(a.leaves_512, b.leaves_512);
    EXPECT_EQ(a.leaves_256, b.leaves_256);
    EXPECT_EQ(a.leaves_128, b.leaves_128);
    EXPECT_EQ(a.leaves_64, b.leaves_64);
    EXPECT_EQ(a.total_blocks, b.total_blocks);
    EXPECT_TRUE(same(a.budget.magnitude_class_bpp, b.budget.magnitude_class_bpp));
    EXPECT_TRUE(same(a.budget.zero_run_bpp, b.budget.zero_run_bpp));
    EXPECT_TRUE(same(a.budget.remainder_bpp, b.budget.remainder_bpp));
    EXPECT_TRUE(same(a.budget.params_bpp, b.budget.params_bpp));
    EXPECT_TRUE(same(a.budget.overhead_bpp, b.budget.overhead_bpp));
    EXPECT_TRUE(same(a.budget.total_bpp, b.budget.total_bpp));
    EXPECT_TRUE(same(a.estimated_file_bytes, b.estimated_file_bytes));
    EXPECT_TRUE(same(a.predictor_estimate_bpp, b.predictor_estimate_bpp));
    EXPECT_TRUE(same(a.wavelet_estimate_bpp, b.wavelet_estimate_bpp));
    ASSERT_EQ(a.precision_estimates.size(), b.precision_estimates.size());
    for (std::size_t i = 0; i < a.precision_estimates.size(); ++i) {
        EXPECT_TRUE(same(a.precision_estimates[i].bpp, b.precision_estimates[i].bpp));
        EXPECT_TRUE(same(a.precision_estimates[i].estimated_file_bytes,
                         b.precision_estimates[i].estimated_file_bytes));
    }
}

// ---------------------------------------------------------------------------
// Grid statistics

TEST(AnalysisStatistics, DefaultReport) {
    const AnalysisReport r;
    EXPECT_EQ(r.precision, 1.0);
    // The predictor id starts at 1 although the predictor list is empty, and the name is then an
    // empty string.
    EXPECT_EQ(r.chosen_predictor_id, 1);
    EXPECT_EQ(r.total_blocks, 0u);
    EXPECT_TRUE(r.predictors.empty());
    EXPECT_FALSE(r.wavelet_evaluated);
    EXPECT_EQ(r.chosen_predictor_name(), "");
}

TEST(AnalysisStatistics, TwoByTwoCorrelations) {
    // m = 1.5, S = 5, Ph = 1.5, Pv = -1.5, Pd = -2.25: the diagonal value is
    // not bounded to [-1, 1].
    const AnalysisReport r = analyze(make_grid(2, 2, {0, 1, 2, 3}), 1.0);
    // Each sum is divided by its number of pairs times the variance 5 / 4. Both horizontal and
    // vertical have two pairs, so 1.5 / 2.5 = 0.6 and -1.5 / 2.5 = -0.6; the diagonal has one
    // pair, so -2.25 / 1.25 = -1.8.
    EXPECT_DOUBLE_EQ(r.corr_h, 0.6);
    EXPECT_DOUBLE_EQ(r.corr_v, -0.6);
    EXPECT_DOUBLE_EQ(r.corr_d, -1.8);
    EXPECT_EQ(r.sample_count, 4u);
    EXPECT_EQ(r.quantized.min_val, 0.0);
    EXPECT_EQ(r.quantized.max_val, 3.0);
    EXPECT_DOUBLE_EQ(r.quantized.mean, 1.5);
    // The deviation is that of the whole population: 5 / 4 = 1.25 under the root, not 5 / 3.
    EXPECT_DOUBLE_EQ(r.quantized.stddev, std::sqrt(1.25));
}

TEST(AnalysisStatistics, CorrelationSumsRunOverTheRightPairs) {
    // 3 x 3 grid with distinct values: hand-computed sums catch a pair missed
    // at the last row or column.
    const IntGrid g = make_grid(3, 3, {0, 1, 5, 2, 9, 3, 7, 4, 8});
    // The correlation step is called directly on a fresh report, so no selection pass takes part.
    ryk::analyzer::AnalysisReport r;
    ryk::analyzer::detail::fill_correlations(g, r);
    const double m = 39.0 / 9.0;
    std::vector<double> d;
    for (int v : g.values) d.push_back(v - m);
    double s = 0, ph = 0, pv = 0, pd = 0;
    for (double x : d) s += x * x;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // The bounds leave 6 horizontal, 6 vertical and 4 diagonal pairs. These counts are the
            // first two factors of the divisors below, and s / 9 is the variance.
            if (j < 2) ph += d[i * 3 + j] * d[i * 3 + j + 1];
            if (i < 2) pv += d[i * 3 + j] * d[(i + 1) * 3 + j];
            if (i < 2 && j < 2) pd += d[i * 3 + j] * d[(i + 1) * 3 + j + 1];
        }
    EXPECT_DOUBLE_EQ(r.corr_h, ph / (3.0 * 2.0 * s / 9.0));
    EXPECT_DOUBLE_EQ(r.corr_v, pv / (2.0 * 3.0 * s / 9.0));
    EXPECT_DOUBLE_EQ(r.corr_d, pd / (2.0 * 2.0 * s / 9.0));
}

TEST(AnalysisStatistics, ConstantGrid) {
    const AnalysisReport r = analyze(make_grid(5, 4, std::vector<int32_t>(20, 77)), 0.01);
    // A constant grid has zero variance, so the quotient would be 0 / 0. The report defines the
    // correlation as 1 in this case.
    EXPECT_EQ(r.corr_h, 1.0);
    EXPECT_EQ(r.corr_v, 1.0);
    EXPECT_EQ(r.corr_d, 1.0);
    EXPECT_EQ(r.quantized.stddev, 0.0);
    ASSERT_EQ(r.digit_planes.size(), 3u);
    // All pixels share the digits 7, 7 and 0 of 77, and a plane with a single symbol costs no
    // bits.
    for (const auto& d : r.digit_planes) EXPECT_EQ(d.bpp, 0.0);
}

TEST(AnalysisStatistics, SingleRowOrColumnHasNoCorrelation) {
    // The pairs are width and height, so the first case is a column and the second a row. All
    // three correlations are 0, even the one along the line where neighbours exist. The 1 x 1 case
    // is also constant, which shows that the size rule comes before the constant-grid value of 1.
    for (const auto& [w, h] : {std::pair{1u, 6u}, std::pair{6u, 1u}, std::pair{1u, 1u}}) {
        std::vector<int32_t> v(w * h);
        // Squares make the longer cases vary, so their zeros cannot come from a zero variance.
        for (uint32_t i = 0; i < v.size(); ++i) v[i] = static_cast<int32_t>(i * i);
        const AnalysisReport r = analyze(make_grid(w, h, v), 1.0);
        EXPECT_EQ(r.corr_h, 0.0) << w << "x" << h;
        EXPECT_EQ(r.corr_v, 0.0) << w << "x" << h;
        EXPECT_EQ(r.corr_d, 0.0) << w << "x" << h;
    }
}

TEST(AnalysisStatistics, MaskedPixelsLeaveTheStatisticsButNotTheCorrelations) {
    // The masked 1000 would dominate min, max and mean if it were counted.
    const IntGrid g = make_grid(2, 2, {0, 1000, 2, 3}, {0, 1, 0, 0});
    const AnalysisReport r = analyze(g, 1.0);
    EXPECT_EQ(r.nodata_pixels, 1u);
    EXPECT_EQ(r.quantized.max_val, 3.0);
    // Three pixels remain, 0, 2 and 3, so both the sum and the divisor leave out the masked one.
    EXPECT_DOUBLE_EQ(r.quantized.mean, 5.0 / 3.0);
    const AnalysisReport unmasked = analyze(make_grid(2, 2, {0, 1000, 2, 3}), 1.0);
    // Exact equality holds because the correlations read the stored 1000 in both grids and ignore
    // the mask.
    EXPECT_EQ(r.corr_h, unmasked.corr_h);

    // Every pixel masked: statistics and digit planes 0, correlations from
    // the (inpainted) values.
    const AnalysisReport all = analyze(make_grid(2, 2, {0, 1, 2, 3}, {1, 2, 1, 255}), 1.0);
    // The flags are 1, 2, 1 and 255: any nonzero value marks a pixel as NoData, not just 1.
    EXPECT_EQ(all.nodata_pixels, all.sample_count);
    EXPECT_EQ(all.quantized.min_val, 0.0);
    EXPECT_EQ(all.quantized.max_val, 0.0);
    EXPECT_EQ(all.quantized.mean, 0.0);
    EXPECT_EQ(all.quantized.stddev, 0.0);
    ASSERT_EQ(all.digit_planes.size(), 1u);
    EXPECT_EQ(all.digit_planes[0].bpp, 0.0);
    EXPECT_DOUBLE_EQ(all.corr_h, 0.6);
    // With no valid pixel the mean and the digit frequencies have a divisor of 0, so these figures
    // need their own zero result to stay finite.
    EXPECT_TRUE(all_finite(all));
}

TEST(AnalysisStatistics, DigitPlanesCountMagnitudeDigits) {
    // Ten different units digits: log2(10) bits.
    std::vector<int32_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const AnalysisReport r10 = analyze(make_grid(5, 2, ten), 1.0);
    ASSERT_EQ(r10.digit_planes.size(), 1u);
    EXPECT_EQ(r10.digit_planes[0].place, 0);
    EXPECT_DOUBLE_EQ(r10.digit_planes[0].bpp, std::log2(10.0));

    // -1234 gives 4, 3, 2 in places 0, 1, 2: each plane pairs two of four
    // pixels, one bit each. A wrong digit or sign would break a pairing.
    const AnalysisReport r = analyze(make_grid(2, 2, {-1234, 4, 30, 200}), 0.01);
    // Units are 4, 4, 0, 0, tens 3, 0, 3, 0 and hundreds 2, 0, 0, 2. Three planes end at the
    // hundreds, so the thousands digit of -1234 is not counted.
    ASSERT_EQ(r.digit_planes.size(), 3u);
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(r.digit_planes[j].place, j);
        EXPECT_DOUBLE_EQ(r.digit_planes[j].bpp, 1.0) << "place " << j;
    }

    // The smallest int32 has magnitude 2147483648, no zero digit in any of
    // ten places; next to a 0 every plane holds two digits.
    const AnalysisReport big =
        analyze(make_grid(2, 1, {std::numeric_limits<int32_t>::min(), 0}), 1e-9);
    // The magnitude 2147483648 does not fit int32_t, so digits have to be taken from a wider or
    // unsigned value. A precision of 1e-9 gives nine decimal places plus the units, ten planes in
    // all.
    ASSERT_EQ(big.digit_planes.size(), 10u);
    for (const auto& d : big.digit_planes) EXPECT_DOUBLE_EQ(d.bpp, 1.0) << "place " << d.place;
    // The tenth estimate divides by 10^9, which still fits a 32-bit signed integer.
    EXPECT_EQ(big.precision_estimates.size(), 10u);
}

// A precision with the number of digit planes it must give. Zero planes is a valid expectation and
// still leaves one precision estimate, the run's own.
struct PlaneCase {
    double precision;
    std::size_t planes;
};

class AnalysisPlanes : public ::testing::TestWithParam<PlaneCase> {};

TEST_P(AnalysisPlanes, PlanesAndEstimatesFollowThePrecision) {
    const auto [precision, planes] = GetParam();
    const AnalysisReport r = analyze(synthetic_terrain(70, 90), precision);
    ASSERT_EQ(r.digit_planes.size(), planes);
    for (std::size_t j = 0; j < planes; ++j) EXPECT_EQ(r.digit_planes[j].place, static_cast<int32_t>(j));
    // The run's own precision, then one coarser estimate per further plane.
    const std::size_t estimates = planes > 1 ? planes : 1;
    ASSERT_EQ(r.precision_estimates.size(), estimates);
    // The first estimate has to repeat the figures of the run itself, so it is compared exactly
    // and not within a tolerance.
    EXPECT_EQ(r.precision_estimates[0].precision, precision);
    EXPECT_EQ(r.precision_estimates[0].bpp, r.budget.total_bpp);
    EXPECT_EQ(r.precision_estimates[0].estimated_file_bytes, r.estimated_file_bytes);
    // The factor is built by repeated multiplication and then multiplied by the precision. The
    // comparison is exact, so a decimal literal for the product could differ in its last bit.
    double f = 1.0;
    for (std::size_t k = 1; k < estimates; ++k) {
        f *= 10.0;
        EXPECT_EQ(r.precision_estimates[k].precision, f * precision);
        // The size model charges 256 bytes once and 36 for each leaf, so a grid with pixels, which
        // has at least one leaf, cannot fall below 292.
        EXPECT_GE(r.precision_estimates[k].estimated_file_bytes, 256.0 + 36.0);
        // Coarser values need fewer bits.
        EXPECT_LT(r.precision_estimates[k].bpp, r.precision_estimates[k - 1].bpp) << k;
    }
}

// At 1.0 and above there is one plane; 0.1 and 0.01 add one for each decimal place. The fractions
// 0.5 and 0.3 are not powers of ten and get none.
INSTANTIATE_TEST_SUITE_P(Precisions, AnalysisPlanes,
                         ::testing::Values(PlaneCase{1.0, 1}, PlaneCase{2.5, 1}, PlaneCase{0.1, 2},
                                           PlaneCase{0.01, 3}, PlaneCase{0.5, 0}, PlaneCase{0.3, 0}));

TEST(AnalysisStatistics, CoarseEstimateMatchesAPassOverTheDividedGrid) {
    // Precision 0.01, second estimate: the grid divided by 100 (truncating
    // toward zero) at precision 1.0, without fractional-precision mode.
    IntGrid g = synthetic_terrain(60, 50);
    for (auto& v : g.values) v -= 300;  // negative values too
    const AnalysisReport r = analyze(g, 0.01);
    ASSERT_EQ(r.precision_estimates.size(), 3u);
    IntGrid coarse = g;
    // Integer division drops the fraction, so -150 becomes -1; a floor would give -2 and change
    // the residuals.
    for (auto& v : coarse.values) v /= 100;
    // This pass uses one thread while the report above was made with two, so the exact comparisons
    // below also need sums that do not depend on the thread count.
    const auto sum = ryk::analyzer::run_selection_pass(coarse, CodingParameters::make(1.0, 0, 0, false, 1));
    const double bits = sum.leaf_bits + sum.structure_bits + 9.0 * static_cast<double>(sum.leaf_count);
    EXPECT_EQ(r.precision_estimates[2].precision, 100.0 * 0.01);
    // The grid has 60 * 50 = 3000 pixels.
    EXPECT_EQ(r.precision_estimates[2].bpp, bits / 3000.0);
    EXPECT_EQ(r.precision_estimates[2].estimated_file_bytes,
              bits / 8.0 + 36.0 * static_cast<double>(sum.leaf_count) + 256.0);
}

// ---------------------------------------------------------------------------
// Sums of the tallies

SuperblockTally tally_with_usage(std::array<uint64_t, 6> usage, std::array<double, 6> selection_bits) {
    // Builds a tally from leaf wins and costs for each predictor id. Leaf counts are derived from
    // the wins, and all leaves go into one width class, so the classes still add up to the total.
    SuperblockTally t;
    t.usage = usage;
    t.selection_bits = selection_bits;
    // Costs for each predictor are divided by this count, so it must not be 0; two such tallies
    // add up to 200 residuals.
    t.residual_count.fill(100);
    for (uint64_t u : usage) t.leaf_count += u;
    t.leaves_other = t.leaf_count;
    return t;
}

TEST(AnalysisTallies, UsageTieGoesToTheCheaperPredictor) {
    // Gradient and GAP both win 3 leaves; GAP is cheaper, so it sorts first
    // and is chosen. Left and JPEG-LS share a cost and keep id order.
    AnalysisReport r;
    r.sample_count = 1000;
    const std::vector<SuperblockTally> tallies = {
        tally_with_usage({3, 1, 0, 0, 0, 0}, {500, 300, 300, 800, 100, 900}),
        tally_with_usage({0, 0, 0, 0, 3, 1}, {0, 0, 0, 0, 0, 0})};
    ryk::analyzer::detail::fill_from_tallies(tallies, CodingParameters::make(1.0, 0, 0, false, 1), {}, r);
    ASSERT_EQ(r.predictors.size(), 6u);
    // Rows are sorted by cost alone: 100, 300, 300, 500, 800, 900 bits belong to ids 4, 1, 2, 0,
    // 3, 5. Wins decide only which predictor is chosen.
    const std::vector<uint8_t> order = {4, 1, 2, 0, 3, 5};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(r.predictors[i].id, order[i]) << i;
    EXPECT_EQ(r.chosen_predictor_id, 4);
    EXPECT_EQ(r.chosen_predictor_name(), "GAP (CALIC)");
    EXPECT_EQ(r.total_blocks, 8u);
    // GAP wins 3 of the 3 + 1 + 3 + 1 = 8 leaves.
    EXPECT_DOUBLE_EQ(r.chosen_usage_pct, 37.5);
    // The divisor is the residual count, not the sample count: 100 bits over 100 + 100 residuals
    // give 0.5, while 1000 samples would give 0.1.
    EXPECT_DOUBLE_EQ(r.predictors[0].selection_bpp, 0.5);
    EXPECT_EQ(r.predictors[5].id, 5);
    EXPECT_EQ(r.predictors[5].usage_blocks, 1u);
}

TEST(AnalysisTallies, BudgetOverheadAndSizeEstimate) {
    // Two superblocks with four leaves in all. Fields left unset must start at 0, since the
    // expected sums count them as nothing.
    SuperblockTally a, b;
    a.leaf_count = 3;
    a.leaves_512 = 1;
    a.leaves_other = 2;
    a.structure_bits = 2.0;
    a.class_bits = 1000.0;
    a.zero_run_bits = 200.0;
    a.remainder_bits = 400.0;
    a.params_bits = 64.0;
    a.second_order_leaves = 1;
    a.residual_predictor_leaves[2] = 1;
    a.savings_bits = 80.0;
    a.predictor_estimate_bits = 1600.0;
    a.wavelet_estimate_bits = 1500.0;
    b.leaf_count = 1;
    b.leaves_128 = 1;
    b.structure_bits = 1.0;
    b.class_bits = 600.0;
    b.predictor_estimate_bits = 600.0;
    b.wavelet_estimate_bits = 600.0;

    for (const double precision : {1.0, 0.1}) {
        AnalysisReport r;
        r.sample_count = 400;
        r.precision = precision;
        ryk::analyzer::detail::fill_from_tallies({a, b}, CodingParameters::make(precision, 0, 0, false, 1),
                                                 AnalyzerOptions{true}, r);
        // Overhead is the structure bits, 2 + 1, plus a fixed cost for each of the four leaves; a
        // precision below 1 adds 8 bits to that cost. At 1.0 this makes 71 / 400 = 0.1775 bits a
        // pixel, at 0.1 it makes 103 / 400 = 0.2575.
        const double k = precision < 1.0 ? 25.0 : 17.0;
        EXPECT_DOUBLE_EQ(r.budget.overhead_bpp, (3.0 + k * 4.0) / 400.0) << precision;
        EXPECT_DOUBLE_EQ(r.budget.magnitude_class_bpp, 4.0);
        EXPECT_DOUBLE_EQ(r.budget.zero_run_bpp, 0.5);
        EXPECT_DOUBLE_EQ(r.budget.remainder_bpp, 1.0);
        EXPECT_DOUBLE_EQ(r.budget.params_bpp, 0.16);
        const double total = 0.5 + 4.0 + 1.0 + 0.16 + r.budget.overhead_bpp;
        EXPECT_DOUBLE_EQ(r.budget.total_bpp, total);
        // At precision 1.0 the total is 5.8375 bits a pixel, so the size is 291.875 + 144 + 256 =
        // 691.875 bytes.
        EXPECT_DOUBLE_EQ(r.estimated_file_bytes, 400.0 * total / 8.0 + 36.0 * 4.0 + 256.0);
        // The ratio is taken against raw 32-bit values: 400 samples of 4 bytes are 1600 bytes.
        EXPECT_DOUBLE_EQ(r.estimated_compression_ratio, 1600.0 / r.estimated_file_bytes);
        EXPECT_EQ(r.total_blocks, 4u);
        EXPECT_EQ(r.leaves_512 + r.leaves_256 + r.leaves_128 + r.leaves_64, r.total_blocks);
        EXPECT_EQ(r.residual_predictor_blocks[2], 1u);
        EXPECT_DOUBLE_EQ(r.second_order_usage_pct, 25.0);
        EXPECT_DOUBLE_EQ(r.second_order_savings_bpp, 0.2);
        EXPECT_TRUE(r.wavelet_evaluated);
        // The estimates add up over both superblocks: 2200 / 400 = 5.5 for the predictors and 2100
        // / 400 = 5.25 for the wavelet, which is therefore cheaper at both precisions.
        EXPECT_DOUBLE_EQ(r.predictor_estimate_bpp, 5.5);
        EXPECT_DOUBLE_EQ(r.wavelet_estimate_bpp, 5.25);
        // Recommended only where encode accepts the wavelet pipeline.
        EXPECT_EQ(r.wavelet_recommended, precision >= 1.0) << precision;
        // No leaf won by any predictor: the default choice stays.
        EXPECT_EQ(r.chosen_predictor_id, 1);
        EXPECT_EQ(r.chosen_usage_pct, 0.0);
        // This step adds only the run's own estimate, even at 0.1, where a full analysis reports a
        // second, coarser one.
        ASSERT_EQ(r.precision_estimates.size(), 1u);
        EXPECT_EQ(r.precision_estimates[0].precision, precision);
    }

    // Equal estimates: the wavelet is not strictly cheaper.
    b.wavelet_estimate_bits = 700.0;
    // Both sides now total 2200 bits. The report keeps its default precision of 1.0, so only the
    // tie can turn the recommendation down.
    AnalysisReport r;
    r.sample_count = 400;
    ryk::analyzer::detail::fill_from_tallies({a, b}, CodingParameters::make(1.0, 0, 0, false, 1),
                                             AnalyzerOptions{true}, r);
    EXPECT_FALSE(r.wavelet_recommended);
}

// ---------------------------------------------------------------------------
// Whole reports

TEST(AnalysisReport, SelfConsistentAndIndependentOfThreads) {
    // 1000 x 700: four superblocks, the right ones 488 wide.
    IntGrid g = synthetic_terrain(1000, 700);
    g.nodata_mask.assign(g.values.size(), 0);
    // 97 shares no factor with the width of 1000, so the masked pixels move through the columns
    // instead of lining up.
    for (std::size_t i = 0; i < g.values.size(); i += 97) g.nodata_mask[i] = 1;
    const AnalysisReport one = analyze(g, 0.1, 1, true);
    const AnalysisReport four = analyze(g, 0.1, 4, true);
    expect_same_report(one, four);

    const AnalysisReport& r = one;
    EXPECT_TRUE(all_finite(r));
    EXPECT_EQ(r.sample_count, 700000u);
    // Index 0 is masked too, so the count is the quotient rounded up: 700000 / 97 gives 7217.
    EXPECT_EQ(r.nodata_pixels, (g.values.size() + 96) / 97);
    EXPECT_EQ(r.leaves_512 + r.leaves_256 + r.leaves_128 + r.leaves_64, r.total_blocks);
    EXPECT_GE(r.estimated_file_bytes, 256.0 + 36.0 * static_cast<double>(r.total_blocks));
    EXPECT_EQ(r.residual_predictor_blocks[0], 0u);
    ASSERT_EQ(r.predictors.size(), 6u);
    uint64_t usage = 0;
    for (std::size_t i = 0; i < r.predictors.size(); ++i) {
        usage += r.predictors[i].usage_blocks;
        EXPECT_GT(r.predictors[i].selection_bpp, 0.0);
        EXPECT_GT(r.predictors[i].avg_abs_residual, 0.0);
        if (i > 0) {
            // Rows come in order of rising cost, and equal neighbours are allowed.
            EXPECT_LE(r.predictors[i - 1].selection_bpp, r.predictors[i].selection_bpp);
        }
    }
    // Each leaf is credited to exactly one predictor, so the wins add up to the leaf count.
    EXPECT_EQ(usage, r.total_blocks);
    EXPECT_FALSE(r.chosen_predictor_name().empty());
    EXPECT_TRUE(r.wavelet_evaluated);
    EXPECT_GT(r.wavelet_estimate_bpp, 0.0);
    EXPECT_FALSE(r.wavelet_recommended);  // precision 0.1: encode refuses the wavelet pipeline
    ASSERT_EQ(r.precision_estimates.size(), 2u);
    EXPECT_EQ(r.precision_estimates[1].precision, 10.0 * 0.1);
}

TEST(AnalysisReport, LeafClassesGoByWidthOnly) {
    // A constant grid is never split: one leaf per superblock, 512, 488, 512
    // (188 high) and 488 pixels wide.
    const AnalysisReport r = analyze(make_grid(1000, 700, std::vector<int32_t>(700000, 5)), 1.0, 3);
    EXPECT_EQ(r.total_blocks, 4u);
    EXPECT_EQ(r.leaves_512, 2u);
    EXPECT_EQ(r.leaves_256, 0u);
    EXPECT_EQ(r.leaves_128, 0u);
    // The class named 64 takes each width that is not 512, 256 or 128, here the two leaves 488
    // wide. The leaf of 512 x 188 still counts as 512, since its height plays no part.
    EXPECT_EQ(r.leaves_64, 2u);
    EXPECT_FALSE(r.wavelet_evaluated);
    EXPECT_EQ(r.wavelet_estimate_bpp, 0.0);
    EXPECT_FALSE(r.wavelet_recommended);
}

TEST(AnalysisReport, WholeSuperblockFiguresOfAKnownPredictor) {
    // A horizontal ramp 0, 1, 2, ... in each of 4 rows of 8, coded whole by
    // the Left predictor.
    std::vector<int32_t> v;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) v.push_back(x);
    const AnalysisReport r = analyze(make_grid(8, 4, v), 1.0);
    const ryk::analyzer::PredictorPerformance* left = nullptr;
    // The row is searched by id because the list is sorted by cost, so its position is not known
    // in advance. The pointer stays valid as long as the report is neither changed nor destroyed.
    for (const auto& p : r.predictors)
        if (p.id == 1) left = &p;
    ASSERT_NE(left, nullptr);
    EXPECT_STREQ(left->name, "Left");
    // Residuals: 0 at column 0 (predicted from outside, 0), 1 elsewhere:
    // 4 zeros and 28 ones.
    EXPECT_DOUBLE_EQ(left->avg_abs_residual, 28.0 / 32.0);
    // With shares of 0.125 and 0.875 the entropy is 0.375 + 0.169, about 0.544 bits for each
    // residual.
    const double p0 = 4.0 / 32.0, p1 = 28.0 / 32.0;
    EXPECT_DOUBLE_EQ(left->shannon_bpp, -(p0 * std::log2(p0)) - p1 * std::log2(p1));
}

TEST(AnalysisReport, GridWithoutPixels) {
    // Either side being 0 is enough to leave no pixels, so the zero width and zero height cases
    // are tried separately. The wavelet estimate is switched on to cover its division as well.
    for (const auto& [w, h] : {std::pair{0u, 0u}, std::pair{0u, 7u}, std::pair{9u, 0u}}) {
        const AnalysisReport r = analyze(make_grid(w, h, {}), 0.01, 2, true);
        EXPECT_TRUE(all_finite(r)) << w << "x" << h;
        EXPECT_EQ(r.sample_count, 0u);
        EXPECT_EQ(r.total_blocks, 0u);
        EXPECT_EQ(r.budget.total_bpp, 0.0);
        // Without leaves or payload only the fixed 256 bytes remain, and 0 raw bytes over 256 make
        // the ratio 0.
        EXPECT_EQ(r.estimated_file_bytes, 256.0);
        EXPECT_EQ(r.estimated_compression_ratio, 0.0);
        EXPECT_EQ(r.chosen_predictor_id, 1);
        // The lists keep their full length: six predictors, and three planes and three estimates
        // that follow from the precision of 0.01 and not from the data.
        EXPECT_EQ(r.predictors.size(), 6u);
        ASSERT_EQ(r.digit_planes.size(), 3u);
        ASSERT_EQ(r.precision_estimates.size(), 3u);
        EXPECT_EQ(r.precision_estimates[2].estimated_file_bytes, 256.0);
    }
}

TEST(AnalysisReport, RejectsAGridWhoseVectorsDoNotMatchItsSize) {
    // Three values are given for nine pixels; the next case has matching values but one mask flag
    // for two pixels.
    EXPECT_THROW(analyze(make_grid(3, 3, {1, 2, 3}), 1.0), std::invalid_argument);
    EXPECT_THROW(analyze(make_grid(2, 1, {1, 2}, {0}), 1.0), std::invalid_argument);
    // The selection pass can be called on its own, so it has to reject a bad grid itself and not
    // rely on the check made for a full analysis.
    EXPECT_THROW(ryk::analyzer::run_selection_pass(make_grid(2, 2, {1}), CodingParameters{}),
                 std::invalid_argument);
}

}  // namespace
