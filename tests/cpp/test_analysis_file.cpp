// analyze_file: the option check, reading a raster, timings, and reports of
// the real DEMs checked against themselves, against other thread counts and
// against what encode_file really does with the same raster.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "analyzer/analyzer.hpp"
#include "ryk/api.hpp"
#include "ryk/io.hpp"
#include "test_support.hpp"

namespace {

using ryk::analyzer::AnalysisReport;
using ryk::analyzer::AnalyzerOptions;
using ryk::api::EncodeOptions;

// Fields not set here keep the defaults of EncodeOptions, so the tests below differ just in
// precision, pipeline id and thread count.
EncodeOptions options_with(double precision, int32_t pipeline_id = 0, uint32_t threads = 2) {
    EncodeOptions o;
    o.precision = precision;
    o.pipeline_id = pipeline_id;
    o.num_threads = threads;
    return o;
}

// A 40 x 30 Float64 GeoTIFF with a NoData value and a few NoData pixels.
std::string write_fixture(const ryk::test::ScratchDir& dir) {
    // 40 x 30 gives 1200 samples; the sample, valid and NoData counts expected in
    // ReadsTheRasterAndFillsTheReport follow from this size.
    static constexpr uint32_t w = 40, h = 30;
    std::vector<double> data(w * h);
    // Each term grows from zero, so the smallest value is exactly 100.0 at x = y = 0. For example
    // x = 3, y = 2 gives 100 + 0.75 + 1.0 + 0.01 * 6 = 101.81. The last term adds detail that a
    // precision of 1 rounds away and 0.01 keeps.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) data[y * w + x] = 100.0 + 0.25 * x + 0.5 * y + 0.01 * ((x * y) % 7);
    // These are the pixels (5, 0), (37, 1) and (20, 7) as (x, y). Index 0 must stay untouched,
    // because it holds the minimum of 100.0 that the report is checked for.
    data[5] = data[77] = data[300] = -9999.0;
    ryk::TerrainView view;
    // The view takes the vector's raw pointer, so data has to stay alive and must not be resized
    // until write_gdal returns.
    view.data = data.data();
    view.width = w;
    view.height = h;
    view.nodata = -9999.0;
    const std::string path = (dir / "fixture.tif").string();
    ryk::io::write_gdal(path, view);
    return path;
}

TEST(AnalyzeFile, OptionCheckRejectsBeforeReading) {
    // The path does not exist: a rejected option must be reported first.
    const std::string missing = "/nonexistent/terrain.tif";
    struct Case {
        double precision;
        int32_t pipeline_id;
        const char* message;
    };
    // NaN needs its own row: each ordered comparison with NaN is false, so a check written as
    // "precision <= 0" would let it through. In the last row 1 / 1e-12 is 1e12, far above the
    // 32-bit limit of about 4.29e9.
    const Case cases[] = {
        {0.0, 0, "precision must be > 0"},
        {-1.0, 0, "precision must be > 0"},
        {std::numeric_limits<double>::quiet_NaN(), 0, "precision must be > 0"},
        {0.5, 1, "wavelet pipeline requires precision >= 1.0"},
        {1e-12, 0, "precision too small: 1 / precision must fit in a 32-bit integer"},
    };
    for (const Case& c : cases) {
        // Only std::invalid_argument is caught. Had the file been opened first, the
        // std::runtime_error expected further down would escape this handler and fail the test.
        try {
            ryk::api::analyze_file(missing, options_with(c.precision, c.pipeline_id), {}, nullptr, nullptr);
            ADD_FAILURE() << "accepted precision " << c.precision;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // With a valid precision the same path gets past the option check and fails on opening, which
    // shows that the path really is unusable and that the cases above stopped earlier.
    try {
        ryk::api::analyze_file(missing, options_with(1.0), {}, nullptr, nullptr);
        ADD_FAILURE() << "opened a missing file";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open GDAL dataset: " + missing + ": No such file or directory");
    }
}

TEST(AnalyzeFile, ReadsTheRasterAndFillsTheReport) {
    ryk::test::ScratchDir dir;
    const std::string path = write_fixture(dir);
    // Starting at -1 makes the checks for >= 0 fail if analyze_file leaves a timing unwritten.
    double load_ms = -1.0, analyze_ms = -1.0;
    // The wavelet pipeline id passes the check at precision 1 and is ignored.
    const AnalysisReport r =
        ryk::api::analyze_file(path, options_with(1.0, 1), AnalyzerOptions{true}, &load_ms, &analyze_ms);
    EXPECT_GE(load_ms, 0.0);
    EXPECT_GE(analyze_ms, 0.0);
    EXPECT_EQ(r.source, path);  // the report says which raster it is of (ryk analyze --plot draws it)
    EXPECT_EQ(r.width, 40u);
    EXPECT_EQ(r.height, 30u);
    EXPECT_EQ(r.sample_count, 1200u);
    // The three pixels set to -9999 are left out of the statistics: 1200 - 3 = 1197 valid ones. If
    // they were counted, the raw minimum would be -9999 instead of 100.
    EXPECT_EQ(r.nodata_pixels, 3u);
    EXPECT_EQ(r.raw.valid_pixels, 1197u);
    EXPECT_DOUBLE_EQ(r.raw.min_val, 100.0);
    EXPECT_GT(r.raw.stddev, 0.0);
    // At precision 1 the minimum of 100.0 lies exactly on a step, so quantizing does not move it
    // and exact equality holds.
    EXPECT_EQ(r.quantized.min_val, 100.0);
    EXPECT_TRUE(r.wavelet_evaluated);
    EXPECT_GT(r.total_blocks, 0u);

    // Same raster at 0.01, timings not wanted: three planes and estimates,
    // the report's precision taken from the options.
    const AnalysisReport fine = ryk::api::analyze_file(path, options_with(0.01), {}, nullptr, nullptr);
    // Exact comparison is right although 0.01 has no exact binary form: both sides are the same
    // double, passed through and not recomputed.
    EXPECT_EQ(fine.precision, 0.01);
    EXPECT_EQ(fine.digit_planes.size(), 3u);
    EXPECT_EQ(fine.precision_estimates.size(), 3u);
    EXPECT_FALSE(fine.wavelet_evaluated);
}

TEST(AnalyzeFile, RealTerrainReportIsConsistentAndIndependentOfThreads) {
    RYK_REQUIRE_DEM(dem, "srtm1_bigtujunga_utm11n.tif");
    const AnalysisReport one = ryk::api::analyze_file(dem.string(), options_with(1.0, 0, 1), {}, nullptr, nullptr);
    const AnalysisReport four =
        ryk::api::analyze_file(dem.string(), options_with(1.0, 0, 4), {}, nullptr, nullptr);

    // Each block is a leaf of one of these four sizes, so the four counts must add up to the total
    // with no block missed or counted twice.
    EXPECT_EQ(one.leaves_512 + one.leaves_256 + one.leaves_128 + one.leaves_64, one.total_blocks);
    // The estimate has a floor of 256 bytes plus 36 per block. A grid cut into 100 blocks cannot
    // be estimated below 256 + 3600 = 3856 bytes.
    EXPECT_GE(one.estimated_file_bytes, 256.0 + 36.0 * static_cast<double>(one.total_blocks));
    ASSERT_EQ(one.predictors.size(), 6u);
    // The predictors come sorted by rising selection_bpp, cheapest first; ties are allowed.
    for (std::size_t i = 1; i < one.predictors.size(); ++i)
        EXPECT_LE(one.predictors[i - 1].selection_bpp, one.predictors[i].selection_bpp);
    EXPECT_EQ(one.residual_predictor_blocks[0], 0u);
    EXPECT_EQ(one.raw.valid_pixels, one.sample_count - one.nodata_pixels);
    EXPECT_GT(one.corr_h, 0.9);  // real terrain is smooth at lag 1
    EXPECT_GT(one.corr_v, 0.9);

    // Bit-identical with four threads.
    const auto bits = [](double d) {
        uint64_t u;
        // Comparing the bit patterns is stricter than ==, which treats 0.0 and -0.0 as equal.
        // memcpy reads the bits without breaking the aliasing rules.
        std::memcpy(&u, &d, sizeof u);
        return u;
    };
    // Floating-point addition depends on order, so sums merged in whatever order threads finish
    // would differ in their last bits. Equality here requires a summing order that does not depend
    // on the thread count.
    EXPECT_EQ(bits(one.estimated_file_bytes), bits(four.estimated_file_bytes));
    EXPECT_EQ(bits(one.budget.total_bpp), bits(four.budget.total_bpp));
    EXPECT_EQ(bits(one.residual_pool_savings_bits), bits(four.residual_pool_savings_bits));
    EXPECT_EQ(bits(one.predictor_estimate_bpp), bits(four.predictor_estimate_bpp));
    EXPECT_EQ(one.total_blocks, four.total_blocks);
    EXPECT_EQ(one.residual_predictor_blocks, four.residual_predictor_blocks);
    for (std::size_t i = 0; i < one.predictors.size(); ++i) {
        // The ids are compared position by position, so predictors with equal cost must also come
        // out in the same order for both thread counts.
        EXPECT_EQ(one.predictors[i].id, four.predictors[i].id);
        EXPECT_EQ(bits(one.predictors[i].selection_bpp), bits(four.predictors[i].selection_bpp));
        EXPECT_EQ(bits(one.predictors[i].shannon_bpp), bits(four.predictors[i].shannon_bpp));
        EXPECT_EQ(one.predictors[i].usage_blocks, four.predictors[i].usage_blocks);
    }
}

struct DemCase {
    const char* file;
    double precision;
};

class AnalyzeVersusEncode : public ::testing::TestWithParam<DemCase> {};

// The analysis cuts the grid exactly as the encoder does: same leaves, same
// winners. The size estimate is printed next to the real size; it ignores the
// coder's adaptation, so no tight ratio is asserted.
TEST_P(AnalyzeVersusEncode, SameLeavesAndAPlausibleSize) {
    const auto [file, precision] = GetParam();
    RYK_REQUIRE_DEM(dem, file);
    ryk::test::ScratchDir dir;
    double load_ms = 0.0, analyze_ms = 0.0;
    const AnalysisReport r =
        ryk::api::analyze_file(dem.string(), options_with(precision), {}, &load_ms, &analyze_ms);
    // Both calls get the same precision, pipeline id and thread count; otherwise the block and
    // predictor counts could not be compared.
    const auto encoded =
        ryk::api::encode_file(dem.string(), (dir / "out.ryk").string(), options_with(precision));

    EXPECT_EQ(r.total_blocks, encoded.total_blocks);
    for (const auto& p : r.predictors) {
        // A predictor that won no block may be absent from the map, which counts as 0. find is
        // used because operator[] would insert an entry and does not compile on a const map.
        const auto it = encoded.predictor_counts.find(p.id);
        const uint64_t coded = it == encoded.predictor_counts.end() ? 0 : it->second;
        EXPECT_EQ(p.usage_blocks, coded) << p.name;
    }
    // The bounds allow a factor of four either way: for a real file of 1,000,000 bytes the
    // estimate must lie between 250,000 and 4,000,000.
    const double ratio = r.estimated_file_bytes / static_cast<double>(encoded.output_bytes);
    EXPECT_GT(ratio, 0.25);
    EXPECT_LT(ratio, 4.0);
    // The load time is subtracted from the encoder's total so that the two printed times both
    // leave out reading the raster. The cast matches %llu, since uint64_t is a different type on
    // some platforms.
    std::printf("%-34s p=%-5g estimated %10.0f B, encoded %9llu B, estimate/real %.4f, "
                "analysis %.1f ms, encode %.1f ms\n",
                file, precision, r.estimated_file_bytes, static_cast<unsigned long long>(encoded.output_bytes),
                ratio, analyze_ms, encoded.time_total_ms - encoded.time_load_ms);
}

INSTANTIATE_TEST_SUITE_P(
    RealDems, AnalyzeVersusEncode,
    ::testing::Values(DemCase{"srtm3_alps_n47e009.tif", 1.0}, DemCase{"srtm1_bigtujunga_utm11n.tif", 1.0},
                      DemCase{"srtm3_fortworth_tx.tif", 1.0}, DemCase{"lidar_slovenia_1m_float32.tif", 0.01},
                      DemCase{"marsh_tidal_2m_float32.tif", 0.01}, DemCase{"lidar_gully_3m_float32.tif", 0.01},
                      DemCase{"terrainrgb_fuji_z10_float32.tif", 0.1}),
    [](const ::testing::TestParamInfo<DemCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so the text is
        // cut at the first dot. Names must also be unique: listing one file twice with different
        // precisions would need the precision in the name.
        std::string name = info.param.file;
        return name.substr(0, name.find('.'));
    });

}  // namespace
