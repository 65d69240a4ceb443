// verify_file in both modes: block checksums alone, and a pixel-by-pixel
// comparison with a source raster at the file's precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ryk/api.hpp"
#include "ryk/container.hpp"
#include "ryk/io.hpp"
#include "test_support.hpp"

namespace {

using ryk::test::ScratchDir;
using ryk::test::write_tiff;


// Builds a row-major surface that climbs 1.25 per column and waves by up to 9 from row to row. No
// sample falls below 91, so the -1 that the tests use for NoData cannot turn up by accident. The
// fractional values make rounding errors visible.
std::vector<double> terrain(uint32_t w, uint32_t h) {
    std::vector<double> v(std::size_t{w} * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) v[std::size_t{y} * w + x] = 100.0 + x * 1.25 + std::sin(y * 0.2) * 9.0 + y;
    return v;
}

// A 600 x 60 raster (two superblocks) encoded at the given precision.
class Verify : public ::testing::Test {
protected:
    // Each call refills data_ and writes both files again, so a test can call it repeatedly with
    // different precisions. It has to run before a test uses data_ or verifies ryk_.
    void encode(double precision) {
        data_ = terrain(600, 60);
        // Equals the NoData value passed to write_tiff, which makes (5, 0) the raster's single
        // NoData pixel.
        data_[5] = -1.0;
        write_tiff(src_, 600, 60, data_, -1.0);
        ryk::api::EncodeOptions o;
        o.precision = precision;
        ryk::api::encode_file(src_.string(), ryk_.string(), o);
    }
    // Must stay ahead of the two paths: members are initialised in declaration order, and both
    // paths are built from dir_.
    ScratchDir dir_;
    std::filesystem::path src_ = dir_ / "src.tif";
    std::filesystem::path ryk_ = dir_ / "src.ryk";
    // Holds the exact samples written to src_, from which tests derive altered sources.
    std::vector<double> data_;
};

TEST_F(Verify, AgainstTheSourcePassesAtEveryPrecision) {
    for (double p : {1.0, 0.5, 0.01}) {
        encode(p);
        const auto r = ryk::api::verify_file(ryk_.string(), src_.string());
        EXPECT_TRUE(r.passed) << r.message;
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. The two escaped bytes are the UTF-8 form of the plus-minus sign.
        EXPECT_EQ(r.message.rfind("Verification passed: 36000 pixels, every valid pixel within \xc2\xb1", 0), 0u)
            << r.message;
        EXPECT_NE(r.message.find(" of the source (float64 rounding allowed), largest error "), std::string::npos);
        EXPECT_GT(r.max_error, 0.0);
        // Rounding to the nearest step errs by at most half a step, for example 0.005 at precision
        // 0.01. The factor leaves room for floating-point noise.
        EXPECT_LE(r.max_error, p / 2 * (1 + 1e-12));
        EXPECT_EQ(r.pixels_checked, 36000u);
        EXPECT_EQ(r.mismatched_pixels, 0u);
        EXPECT_EQ(r.blocks_checked, 0u);
    }
}

TEST_F(Verify, ChecksumsOfAGoodFile) {
    encode(1.0);
    const auto info = ryk::api::info_file(ryk_.string());
    const auto r = ryk::api::verify_file(ryk_.string(), "");
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(r.message, "All " + std::to_string(info.blocks.size()) + " block checksums are valid.");
    EXPECT_EQ(r.blocks_checked, info.blocks.size());
    EXPECT_EQ(r.pixels_checked, 0u);
}

TEST_F(Verify, ChecksumsReportTheFirstCorruptBlock) {
    encode(1.0);
    const auto info = ryk::api::info_file(ryk_.string());
    std::size_t victim = 0;
    while (info.blocks[victim].x < 512) ++victim;  // a block of the second superblock
    auto bytes = ryk::test::read_bytes(ryk_);
    // One flipped bit is enough, since CRC32 detects every single-bit error. The block's offset
    // counts from the start of the file.
    bytes[info.blocks[victim].offset] ^= 0x01;
    ryk::test::write_bytes(ryk_, bytes);
    const auto r = ryk::api::verify_file(ryk_.string(), "");
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.message, "Block [" + std::to_string(info.blocks[victim].x) + "," +
                             std::to_string(info.blocks[victim].y) + "] corrupt - Corrupt RYK: block CRC32 mismatch");
    // The count covers the whole index even though a block failed.
    EXPECT_EQ(r.blocks_checked, info.blocks.size());
    // Comparing decodes, and the corrupt block is an exception there.
    try {
        ryk::api::verify_file(ryk_.string(), src_.string());
        ADD_FAILURE() << "compare mode passed a corrupt block";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Corrupt RYK: block CRC32 mismatch");
    }
}

TEST_F(Verify, ChecksumsOfAnEmptyIndex) {
    {
        // The inner scope destroys the writer before the file is opened for verification.
        ryk::container::RykWriter writer(ryk_.string(), ryk::container::RykHeader{});
        writer.finalize();
    }
    const auto r = ryk::api::verify_file(ryk_.string(), "");
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(r.message, "All 0 block checksums are valid.");
}

TEST_F(Verify, DimensionMismatch) {
    encode(1.0);
    write_tiff(dir_ / "other.tif", 600, 50, terrain(600, 50), std::nullopt);
    const auto r = ryk::api::verify_file(ryk_.string(), (dir_ / "other.tif").string());
    EXPECT_FALSE(r.passed);
    // The source's size comes first in the message, the encoded file's second.
    EXPECT_EQ(r.message, "Dimension mismatch (600x50 vs 600x60)");
    EXPECT_EQ(r.pixels_checked, 0u);
    EXPECT_EQ(r.mismatched_pixels, 0u);
}

TEST_F(Verify, CountsValueAndNodataMismatches) {
    encode(1.0);
    auto other = data_;
    // Sample 10 is 112.5, a tie that is stored as 112 or 113. Against 117.5 the error is therefore
    // 5.5 or 4.5, which gives the range checked below.
    other[10] += 5.0;   // a different value
    other[20] = -1.0;   // NoData in the source only
    other[5] = 42.0;    // valid in the source only
    write_tiff(dir_ / "other.tif", 600, 60, other, -1.0);
    const auto r = ryk::api::verify_file(ryk_.string(), (dir_ / "other.tif").string());
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.mismatched_pixels, 3u);
    EXPECT_EQ(r.pixels_checked, 36000u);
    // The upper limit also shows that NoData mismatches stay out of the largest error: comparing
    // -1 with the stored 125 at pixel 20 would give 126.
    EXPECT_GE(r.max_error, 4.5);
    EXPECT_LE(r.max_error, 5.5);
    char largest[32];
    std::snprintf(largest, sizeof largest, "%.6g", r.max_error);
    EXPECT_EQ(r.message, std::string("3 of 36000 pixels differ: outside \xc2\xb1") +
                             "0.5 of the source or NoData in only one of them; largest error " + largest +
                             "; first at pixel (5, 0).");
}

// The comparison is with the source samples themselves: a source changed by
// less than half a step still verifies, one changed by more does not, even
// where both round to the same neighbourhood.
TEST_F(Verify, ComparesWithTheSourceSamplesNotTheirQuantizedCopy) {
    encode(1.0);
    auto nudged = data_;
    // Starting at 6 leaves the NoData pixel at index 5 untouched.
    for (std::size_t i = 6; i < nudged.size(); i += 97) nudged[i] = std::round(nudged[i]) + 0.45;
    write_tiff(dir_ / "nudged.tif", 600, 60, nudged, -1.0);
    // The file holds round(original); round(original) + 0.45 lies 0.45 away.
    EXPECT_TRUE(ryk::api::verify_file(ryk_.string(), (dir_ / "nudged.tif").string()).passed);

    // Sample 7 is 108.75 and is stored as 109, so 109.55 lies 0.55 away. The earlier nudges stay
    // in place and still pass, hence exactly one mismatch.
    nudged[7] = std::round(data_[7]) + 0.55;
    write_tiff(dir_ / "nudged.tif", 600, 60, nudged, -1.0);
    const auto r = ryk::api::verify_file(ryk_.string(), (dir_ / "nudged.tif").string());
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.mismatched_pixels, 1u);
    EXPECT_NE(r.message.find("first at pixel (7, 0)"), std::string::npos) << r.message;
}

TEST_F(Verify, OpeningErrorsPropagate) {
    EXPECT_THROW(ryk::api::verify_file((dir_ / "missing.ryk").string(), ""), std::runtime_error);
    encode(1.0);
    try {
        ryk::api::verify_file(ryk_.string(), (dir_ / "missing.tif").string());
        ADD_FAILURE() << "a missing source verified";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to open GDAL dataset: " + (dir_ / "missing.tif").string() + ": No such file or directory");
    }
}

TEST(VerifyRealTerrain, EncodedDemVerifies) {
    RYK_REQUIRE_DEM(fuji, "terrainrgb_fuji_z10_float32.tif");
    ScratchDir dir;
    ryk::api::EncodeOptions o;
    // 0.1 has no exact binary form, so decoded values carry float rounding on top of the half step
    // of 0.05.
    o.precision = 0.1;
    ryk::api::encode_file(fuji.string(), (dir / "fuji.ryk").string(), o);
    const auto r = ryk::api::verify_file((dir / "fuji.ryk").string(), fuji.string());
    EXPECT_TRUE(r.passed) << r.message;
    EXPECT_EQ(r.pixels_checked, 512u * 512u);
}

}  // namespace
