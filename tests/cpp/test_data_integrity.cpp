// Nothing a user stores changes silently: NaN and infinities become NoData,
// values that do not fit are refused before any output exists, regions past
// the grid's edge are NoData, and verify compares with the source samples.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ryk/api.hpp"
#include "ryk/io.hpp"
#include "test_support.hpp"

namespace {

using ryk::test::ScratchDir;
using ryk::test::error_of;
using ryk::test::write_tiff;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 64 x 64 samples of 100.25 m with up to four special samples.
struct Case {
    const char* name;
    // The NoData value declared in the source raster; nullopt declares none.
    std::optional<double> nodata;
    double precision;
    // Each pair is a flat index, row * 64 + column, and the sample to put there: 70 is column 6 of
    // row 1.
    std::vector<std::pair<std::size_t, double>> specials;
    const char* error;  // substring of the refusal, or null when the encode succeeds
    // How many NaN and infinite samples the encoder must report as turned into NoData. A NaN that
    // is itself the declared NoData value does not count.
    uint64_t nonfinite = 0;
};

constexpr uint32_t kSide = 64;

class Integrity : public ::testing::TestWithParam<Case> {};

TEST_P(Integrity, EncodeDecodeVerify) {
    const Case& c = GetParam();
    ScratchDir dir;
    // 100.25 is off the grid at precision 1, so it is stored as 100. The comparison below
    // therefore has to allow for the rounding.
    std::vector<double> samples(std::size_t{kSide} * kSide, 100.25);
    for (auto [i, v] : c.specials) samples[i] = v;
    write_tiff(dir / "src.tif", kSide, kSide, samples, c.nodata);
    const auto out = dir / "src.ryk";
    ryk::api::EncodeOptions options;
    options.precision = c.precision;

    if (c.error != nullptr) {
        // Catches any std::exception to get at its message. The second call below then checks the
        // type, after the check that the first one left no output.
        const std::string message = error_of<std::exception>([&] { ryk::api::encode_file((dir / "src.tif").string(), out.string(), options); });
        EXPECT_NE(message.find(c.error), std::string::npos) << message;
        EXPECT_FALSE(std::filesystem::exists(out)) << "a refused encode left an output";
        EXPECT_THROW(ryk::api::encode_file((dir / "src.tif").string(), out.string(), options), std::invalid_argument);
        return;
    }

    const auto encoded = ryk::api::encode_file((dir / "src.tif").string(), out.string(), options);
    EXPECT_EQ(encoded.nonfinite_nodata, c.nonfinite);
    ryk::api::decode_file(out.string(), (dir / "out.tif").string(), {});
    const ryk::TerrainRaster back = ryk::io::read_gdal((dir / "out.tif").string());
    const auto info = ryk::api::info_file(out.string());

    // The file's NoData value: the source's, else NaN once a NaN or infinity was stored.
    const bool has_holes = c.nodata.has_value() || c.nonfinite > 0;
    ASSERT_EQ(back.nodata.has_value(), has_holes);
    // The flag in the .ryk header and the NoData value of the decoded GeoTIFF must agree.
    EXPECT_EQ((info.header.flags & ryk::container::kFlagHasNodata) != 0, has_holes);
    const double nodata = c.nodata.value_or(kNaN);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double v = samples[i];
        // A declared NaN never equals a sample, not even another NaN, but isfinite already covers
        // that case. An infinity becomes a hole whatever value is declared.
        const bool hole = !std::isfinite(v) || (c.nodata && v == *c.nodata);
        if (hole) {
            // NaN is not equal to itself, so a NaN hole cannot be checked with ASSERT_EQ.
            if (std::isnan(nodata))
                ASSERT_TRUE(std::isnan(back.data[i])) << "pixel " << i;
            else
                ASSERT_EQ(back.data[i], nodata) << "pixel " << i;
        } else {
            // Rounding to the nearest multiple of the precision moves a value by at most half of
            // it: 100.25 at precision 1 comes back as 100, off by 0.25 where 0.5 is allowed.
            ASSERT_LE(std::fabs(back.data[i] - v), c.precision / 2) << "pixel " << i;
        }
    }
    // Compares with the source raster rather than with the decoded one, so the holes and the
    // rounding are both judged against the original samples.
    const auto verified = ryk::api::verify_file(out.string(), (dir / "src.tif").string());
    EXPECT_TRUE(verified.passed) << verified.message;
}

constexpr const char* kTooBig = "does not fit in a 32-bit integer at precision";

// A value fits when value / precision lies within int32. 3e9 at precision 2 gives 1.5e9 and fits.
// At 0.00001, 21474.83 gives 2147483000 and fits, while 21474.84 gives 2147484000, just above
// 2147483647. The -3.4e38 fill is refused when undeclared but passes when declared, because NoData
// pixels are left out of the range check. One value that does not fit refuses the raster even
// beside NaN and infinities.
INSTANTIATE_TEST_SUITE_P(
    Table, Integrity,
    ::testing::Values(
        Case{"NaN and infinities without a NoData value", std::nullopt, 1.0, {{3, kNaN}, {70, kInf}, {4000, -kInf}}, nullptr, 3},
        Case{"NaN and infinities beside a NoData value", -9999.0, 1.0, {{3, kNaN}, {70, kInf}, {90, -9999.0}}, nullptr, 2},
        Case{"NaN NoData and an infinity", kNaN, 0.01, {{3, kNaN}, {70, kInf}}, nullptr, 1},
        Case{"only NaN, NaN NoData", kNaN, 0.5, {{3, kNaN}, {4095, kNaN}}, nullptr, 0},
        Case{"the int32 ends fit", std::nullopt, 1.0, {{5, 2147483647.0}, {6, -2147483648.0}}, nullptr, 0},
        Case{"3e9 at precision 1", std::nullopt, 1.0, {{3, kNaN}, {70, kInf}, {200, 3.0e9}}, kTooBig},
        Case{"-3e9 at precision 1", std::nullopt, 1.0, {{200, -3.0e9}}, kTooBig},
        Case{"3e9 fits at precision 2", std::nullopt, 2.0, {{200, 3.0e9}}, nullptr, 0},
        Case{"100.25 m at precision 1e-9", std::nullopt, 1e-9, {}, kTooBig},
        Case{"21474.83 m at precision 0.00001", std::nullopt, 0.00001, {{7, 21474.83}}, nullptr, 0},
        Case{"21474.84 m at precision 0.00001", std::nullopt, 0.00001, {{7, 21474.84}}, kTooBig},
        Case{"undeclared -3.4e38 fill", std::nullopt, 0.01, {{9, -3.4e38}}, "declare it as the raster's NoData value"},
        Case{"declared -3.4e38 fill", -3.4e38, 0.01, {{9, -3.4e38}}, nullptr, 0}),
    [](const auto& info) {
        std::string name;
        // GoogleTest accepts only letters, digits and underscores in these names, and they must be
        // unique, so two cases may not differ in punctuation alone. The cast is needed because
        // isalnum is undefined for negative char values.
        for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// The message names the value, its pixel, the precision and a precision that fits.
TEST(IntegrityMessages, OutOfRangeNamesPixelAndFittingPrecision) {
    ScratchDir dir;
    std::vector<double> samples(std::size_t{kSide} * kSide, 100.25);
    // Row 3, column 5. The message names the pixel as (column, row), so it reads (5, 3).
    samples[3 * kSide + 5] = 3.0e9;
    write_tiff(dir / "src.tif", kSide, kSide, samples, std::nullopt);
    ryk::api::EncodeOptions options;
    // 3e9 / 2147483647 is about 1.397. The suggestion is rounded up to 1.4, since a precision
    // rounded down to 1.39 would still not fit.
    EXPECT_EQ(error_of<std::exception>([&] { ryk::api::encode_file((dir / "src.tif").string(), (dir / "o.ryk").string(), options); }),
              "Value 3000000000 at pixel (5, 3) does not fit in a 32-bit integer at precision 1: use precision 1.4 or "
              "coarser, or, if it is a fill value, declare it as the raster's NoData value");
    // analyze refuses the same raster with the same message instead of recommending an encode.
    EXPECT_EQ(error_of<std::exception>([&] {
                  // rfind with position 0 can match only at the very start, so a result of 0 means
                  // that the message begins with this text.
                  ryk::api::analyze_file((dir / "src.tif").string(), options, {}, nullptr, nullptr);
              }).rfind("Value 3000000000 at pixel (5, 3)", 0),
              0u);
}

// Pixels of a region past the grid's edge are NoData: the file's NoData value,
// else NaN, which the GeoTIFF then declares; a region inside the grid of a file
// without NoData keeps a GeoTIFF without a NoData value.
TEST(IntegrityRegions, PastTheEdgeIsNoData) {
    ScratchDir dir;
    std::vector<double> samples(std::size_t{kSide} * kSide, 100.25);
    write_tiff(dir / "plain.tif", kSide, kSide, samples, std::nullopt);
    // Declares -1 as NoData although no sample holds it, so any -1 in the output comes from the
    // region's edge.
    write_tiff(dir / "holey.tif", kSide, kSide, samples, -1.0);
    for (const char* name : {"plain", "holey"}) {
        SCOPED_TRACE(name);
        const std::string ryk_path = (dir / (std::string(name) + ".ryk")).string();
        ryk::api::encode_file((dir / (std::string(name) + ".tif")).string(), ryk_path, {});
        const bool plain = std::string(name) == "plain";

        ryk::api::DecodeOptions inside{0, 0, 8, 8, 0};
        ryk::api::decode_file(ryk_path, (dir / "in.tif").string(), inside);
        // A region inside the grid adds no NoData value of its own; the GeoTIFF declares one only
        // if the file does.
        EXPECT_EQ(ryk::io::read_gdal((dir / "in.tif").string()).nodata.has_value(), !plain);

        // Covers columns 60 to 67 and rows 62 to 65 of a 64 x 64 grid, so only its first four
        // columns and first two rows hold stored pixels.
        ryk::api::DecodeOptions past{60, 62, 8, 4, 0};
        ryk::api::decode_file(ryk_path, (dir / "past.tif").string(), past);
        const auto out = ryk::io::read_gdal((dir / "past.tif").string());
        ASSERT_TRUE(out.nodata.has_value());
        EXPECT_EQ(std::isnan(*out.nodata), plain);
        for (uint32_t r = 0; r < 4; ++r)
            for (uint32_t c = 0; c < 8; ++c) {
                // The samples of 100.25 come back as 100 at the default precision of 1.
                const double v = out.data[r * 8 + c];
                if (c < 4 && r < 2)
                    EXPECT_EQ(v, 100.0);
                else if (plain)
                    EXPECT_TRUE(std::isnan(v)) << c << "," << r;
                else
                    EXPECT_EQ(v, -1.0) << c << "," << r;
            }

        const auto grid = ryk::api::decode_grid(ryk_path, past);
        // Index 0 is inside the grid. Index 4 is column 64, the first past the right edge, and 2 *
        // 8 is row 64, the first below the bottom.
        EXPECT_EQ(grid.nodata_mask[0], 0);
        EXPECT_EQ(grid.nodata_mask[4], 1);
        EXPECT_EQ(grid.nodata_mask[2 * 8], 1);

        // A region may overlap the edge, but one without a single pixel in the grid is refused.
        // The first two start exactly at 64, the nearest such position in each direction.
        for (const ryk::api::DecodeOptions& outside :
             {ryk::api::DecodeOptions{64, 0, 4, 4, 0}, ryk::api::DecodeOptions{0, 64, 1, 1, 0},
              ryk::api::DecodeOptions{1000, 1000, 4, 4, 0}}) {
            const std::string expected = "region (" + std::to_string(outside.x) + ", " + std::to_string(outside.y) +
                                         ", " + std::to_string(outside.width) + ", " +
                                         std::to_string(outside.height) + ") lies outside the 64 x 64 grid";
            EXPECT_EQ(error_of<std::exception>([&] { ryk::api::decode_file(ryk_path, (dir / "none.tif").string(), outside); }),
                      expected);
            EXPECT_THROW(ryk::api::decode_grid(ryk_path, outside), std::invalid_argument);
        }
        // Checked after all refused regions, so none of them may have created the file.
        EXPECT_FALSE(std::filesystem::exists(dir / "none.tif"));
    }
}

}  // namespace

namespace {

// analyze names the precision at which a DEM is exact only where its values
// really lie on a decimal grid, not where float32 resolution merely allows it.
TEST(IntegrityExactPrecision, RealTerrain) {
    // An exact precision of 0 means that no decimal grid was found.
    const struct {
        const char* file;
        double exact;
    } cases[] = {{"lidar_slovenia_1m_float32.tif", 0.01},
                 {"terrainrgb_fuji_z10_float32.tif", 0.1},
                 {"srtm3_alps_n47e009.tif", 1.0},
                 {"marsh_tidal_2m_float32.tif", 0.0},
                 {"lidar_gully_3m_float32.tif", 0.0}};
    for (const auto& c : cases) {
        RYK_REQUIRE_DEM(path, c.file);
        SCOPED_TRACE(c.file);
        ryk::io::RasterInfo info;
        // The raster is read at precision 1, yet the finer 0.01 and 0.1 must still be reported, so
        // the search has to use the source samples and not the quantized values.
        ryk::io::read_gdal_quantized(path.string(), 1.0, info);
        EXPECT_EQ(info.exact_precision, c.exact);
        EXPECT_EQ(info.nonfinite_nodata, 0u);
    }
}

}  // namespace
