// decode_file end to end: encode_file then decode_file over every coding mode
// must give back each valid pixel as its quantized value times the precision
// and each NoData pixel as the NoData value; regions must equal the crop of
// the whole decode; results must not depend on the thread count.
#include <gtest/gtest.h>



#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "ryk/api.hpp"
#include "ryk/io.hpp"
#include "ryk/terrain.hpp"
#include "test_support.hpp"

namespace {

using ryk::GeoTransform;
using ryk::TerrainRaster;
using ryk::terrain::IntGrid;
using ryk::api::DecodeOptions;
using ryk::api::EncodeOptions;
using ryk::test::ScratchDir;

// The value is exact in a double, so tests may compare it with EXPECT_EQ. It also lies far below
// what terrain_at can give at the sizes used here: at y = 1299 the lowest bound is about 500 - 120
// - 142.9 - 7.3 = 229.8, so a valid pixel cannot be mistaken for a hole.
constexpr double kNodata = -9999.0;

// A smooth-but-rough synthetic terrain with fractional values.
double terrain_at(uint32_t x, uint32_t y) {
    // The result depends on x and y alone, so a raster can be rebuilt exactly. The modulo term
    // adds a jump of 0 to 0.96 in steps of 0.01 between neighbours: at (1, 0), 7919 % 97 is 62,
    // which adds 0.62.
    return 500.0 + 120.0 * std::sin(x * 0.021) * std::cos(y * 0.017) + 0.37 * x - 0.11 * y +
           7.3 * std::sin(x * 0.31 + y * 0.23) + 0.01 * static_cast<double>((x * 7919u + y * 104729u) % 97u);
}

// Pixels are stored row by row, so pixel (x, y) sits at y * width + x. An empty nodata means that
// all pixels are valid. OriginMovesToTheRegionCorner hard-codes numbers worked out from the
// default transform, so the two must change together.
struct Raster {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<double> data;
    std::optional<double> nodata;
    GeoTransform transform{1000.0, 2.0, 0.0, 2000.0, 0.0, -2.0};
};

// The view borrows r's pixel buffer and does not copy it, so r must stay alive until write_gdal
// returns. An empty nodata is passed on as it is and gives a source without a NoData value.
void write_tiff(const std::filesystem::path& path, const Raster& r) {
    ryk::TerrainView view;
    view.data = r.data.data();
    view.width = r.width;
    view.height = r.height;
    view.transform = r.transform;
    view.nodata = r.nodata;
    ryk::io::write_gdal(path.string(), view);
}

// The size is widened to std::size_t before multiplying, here and in the index below, so the
// product is not formed in 32 bits.
Raster smooth_raster(uint32_t w, uint32_t h) {
    Raster r;
    r.width = w;
    r.height = h;
    r.data.resize(std::size_t{w} * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) r.data[std::size_t{y} * w + x] = terrain_at(x, y);
    return r;
}

// Holes of every shape: when the raster is wider than 512, the superblock
// column right of x = 512 entirely NoData; NoData at the grid's first pixel
// and at the first pixel of a 64-pixel block; scattered single pixels; a
// round hole across a block edge.
Raster holey_raster(uint32_t w, uint32_t h) {
    // The raster must be at least 66 x 65 pixels for the fixed holes below, and at least 160 wide
    // once it has more than 100 rows, because the round hole clamps its rows but not its columns.
    Raster r = smooth_raster(w, h);
    r.nodata = kNodata;
    // There is no bounds check here; each caller below has to keep x and y inside the raster.
    auto hole = [&](uint32_t x, uint32_t y) { r.data[std::size_t{y} * r.width + x] = kNodata; };
    // Stopping at row 512 leaves the superblocks below with valid pixels, so a raster such as 600
    // x 530 mixes an empty superblock at (512, 0) with a partly filled one at (512, 512). For
    // widths up to 512 the inner loop does nothing.
    for (uint32_t y = 0; y < std::min(h, 512u); ++y)
        for (uint32_t x = 512; x < w; ++x) hole(x, y);
    hole(0, 0);
    hole(64, 64);
    hole(65, 64);
    // Both moduli keep the scattered pixels inside the raster and left of the empty superblock
    // column. With i = 14 and 72 rows, x = 518 % 512 = 6 and y = 753 % 72 = 33.
    for (uint32_t i = 0; i < 40; ++i) hole((i * 37u) % std::min(w, 512u), (i * 53u + 11u) % h);
    // The radius is the square root of 600, about 24.5, around (128, 128), so the hole crosses the
    // 64-pixel block edges at x = 128 and y = 128. A raster of 100 rows or fewer gets no round
    // hole.
    for (uint32_t y = 100; y < std::min(h, 160u); ++y)
        for (uint32_t x = 100; x < 160; ++x)
            if ((x - 128.0) * (x - 128.0) + (y - 128.0) * (y - 128.0) < 600.0) hole(x, y);
    return r;
}

// The fields are filled by position in brace lists, so their order matters to the tests that spell
// a mode out. The name goes only into the failure trace; the rest is copied into EncodeOptions by
// options_of.
struct Mode {
    const char* name;
    double precision;
    int32_t pipeline;
    int32_t context;
    bool no_quadtree;
};

std::string mode_label(const Mode& m) {
    return std::string(m.name) + " p=" + std::to_string(m.precision) + " pipeline=" + std::to_string(m.pipeline) +
           " context=" + std::to_string(m.context) + (m.no_quadtree ? " fixed" : " quadtree");
}

// This yields 28 modes: pipeline 0 runs at all five precisions with two contexts and two block
// layouts, which is 20, and pipeline 1 adds 8 from precisions 1.0 and 2.5.
std::vector<Mode> all_modes() {
    std::vector<Mode> modes;
    for (double p : {1.0, 0.5, 0.1, 0.01, 2.5})
        for (int32_t pipeline : {0, 1})
            for (int32_t context : {0, 1})
                for (bool fixed : {false, true}) {
                    if (pipeline == 1 && p < 1.0) continue;  // the wavelet needs whole steps
                    modes.push_back({"mode", p, pipeline, context, fixed});
                }
    return modes;
}

// Fields not set here keep the defaults of EncodeOptions. The thread count matters only to the
// thread test, which passes its own; the others leave it at 0.
EncodeOptions options_of(const Mode& m, uint32_t threads = 0) {
    EncodeOptions o;
    o.precision = m.precision;
    o.pipeline_id = m.pipeline;
    o.context_model = m.context;
    o.disable_quadtree = m.no_quadtree;
    o.num_threads = threads;
    return o;
}

// The guarantee: valid pixels come back as their quantized value times the
// precision (within half a step of the source), NoData pixels as the NoData value.
void expect_round_trip(const std::filesystem::path& source, const Mode& mode, const ScratchDir& dir) {
    // Each call overwrites out.ryk and out.tif in dir, so calls that share a directory must run
    // one after another. A failed ASSERT returns from this helper only, so a loop over modes in
    // the caller still goes on to the next mode, and the trace tells which one failed.
    SCOPED_TRACE(mode_label(mode));
    const auto ryk_path = (dir / "out.ryk").string();
    const auto tif_path = (dir / "out.tif").string();
    const auto encoded = ryk::api::encode_file(source.string(), ryk_path, options_of(mode));
    const auto decoded = ryk::api::decode_file(ryk_path, tif_path, DecodeOptions{});
    // The default options ask for the full grid, so the decoder has to go through as many blocks
    // as the encoder wrote.
    EXPECT_EQ(decoded.blocks_decoded, encoded.total_blocks);

    ryk::io::RasterInfo info;
    // Reading the source with the same precision gives the integers and the NoData mask that the
    // decode is measured against. The unquantized read below supplies the original samples for the
    // error bound.
    const auto quantized = ryk::io::read_gdal_quantized(source.string(), mode.precision, info);
    const TerrainRaster original = ryk::io::read_gdal(source.string());
    const TerrainRaster out = ryk::io::read_gdal(tif_path);
    ASSERT_EQ(out.width, original.width);
    ASSERT_EQ(out.height, original.height);
    EXPECT_EQ(out.nodata.has_value(), original.nodata.has_value());
    for (std::size_t i = 0; i < out.data.size(); ++i) {
        if (quantized.nodata_mask[i] != 0) {
            // NaN is unequal to itself, so a NaN NoData value has to be tested with isnan;
            // ASSERT_EQ would fail even on a correct pixel. The dereference relies on the mask
            // being set only where the source has a NoData value.
            if (std::isnan(*original.nodata))
                ASSERT_TRUE(std::isnan(out.data[i])) << "pixel " << i;
            else
                ASSERT_EQ(out.data[i], *original.nodata) << "pixel " << i;
        } else {
            // The comparison is exact, so the decoder has to form the same double product of
            // integer and precision. Computing it another way, such as dividing by a scale, could
            // differ in the last bit and fail here.
            ASSERT_EQ(out.data[i], quantized.values[i] * mode.precision) << "pixel " << i;
            // Rounding to the nearest step moves a sample by at most half a step. At precision
            // 0.5, 500.37 becomes 1001 steps or 500.5, an error of 0.13 against a limit of 0.25.
            // The extra 1e-6 absorbs floating-point error on exact halves.
            ASSERT_LE(std::abs(out.data[i] - original.data[i]), mode.precision * 0.5 + 1e-6) << "pixel " << i;
        }
    }
    // verify_file compares the RYK file with the source through the library's own path, so it also
    // has to agree with the pixel loop above.
    const auto verified = ryk::api::verify_file(ryk_path, source.string());
    EXPECT_TRUE(verified.passed) << verified.message;
}

TEST(DecodeFileRoundTrip, EveryModeOnHolesOfEveryShape) {
    ScratchDir dir;
    const auto source = dir / "holey.tif";
    // 530 columns add a second superblock column, 18 pixels wide and all NoData, and 72 rows reach
    // past the block edge at y = 64. The small height keeps the run over all 28 modes short; the
    // round hole needs more than 100 rows and is absent here.
    write_tiff(source, holey_raster(530, 72));
    for (const Mode& mode : all_modes()) expect_round_trip(source, mode, dir);
}

TEST(DecodeFileRoundTrip, EveryModeOnSmallRealTerrain) {
    RYK_REQUIRE_DEM(gully, "lidar_gully_3m_float32.tif");
    ScratchDir dir;
    for (const Mode& mode : all_modes()) expect_round_trip(gully, mode, dir);
}

TEST(DecodeFileRoundTrip, RealTerrainWithNodataAndNaNHoles) {
    RYK_REQUIRE_DEM(marsh, "marsh_tidal_2m_float32.tif");
    RYK_REQUIRE_DEM(slovenia, "lidar_slovenia_1m_float32.tif");
    RYK_REQUIRE_DEM(fortworth, "srtm3_fortworth_tx.tif");
    ScratchDir dir;
    // These modes are written by hand to vary precision, pipeline and context across the three
    // files. The wavelet case uses 2.5 because that pipeline needs whole steps, as all_modes also
    // observes.
    expect_round_trip(marsh, {"marsh", 0.01, 0, 1, false}, dir);
    expect_round_trip(slovenia, {"slovenia", 0.01, 0, 0, false}, dir);
    expect_round_trip(fortworth, {"fortworth", 2.5, 1, 1, false}, dir);
}

TEST(DecodeFileRoundTrip, RasterEntirelyNodata) {
    ScratchDir dir;
    // Only the size of this raster matters, since the fill below replaces each sample with NoData.
    // The round trip then checks nothing but the NoData branch, for both pipelines and for both
    // block layouts.
    Raster r = smooth_raster(70, 40);
    r.nodata = kNodata;
    std::fill(r.data.begin(), r.data.end(), kNodata);
    write_tiff(dir / "empty.tif", r);
    expect_round_trip(dir / "empty.tif", {"all-nodata", 1.0, 0, 0, false}, dir);
    expect_round_trip(dir / "empty.tif", {"all-nodata", 0.5, 0, 1, true}, dir);
    expect_round_trip(dir / "empty.tif", {"all-nodata", 1.0, 1, 0, false}, dir);
}

TEST(DecodeFile, WithoutNodataValueEveryPixelIsValueTimesPrecision) {
    ScratchDir dir;
    Raster r = smooth_raster(90, 70);
    write_tiff(dir / "plain.tif", r);
    // Precision 0.5 is a power of two, so doubling, rounding and halving are exact in doubles. The
    // test can therefore work out its expected values from the source without the library's
    // quantizer: 500.96 doubles to 1001.92, rounds to 1002 and comes back as 501.
    ryk::api::encode_file((dir / "plain.tif").string(), (dir / "plain.ryk").string(), options_of({"", 0.5, 0, 0, false}));
    ryk::api::decode_file((dir / "plain.ryk").string(), (dir / "plain_out.tif").string(), DecodeOptions{});
    const TerrainRaster out = ryk::io::read_gdal((dir / "plain_out.tif").string());
    EXPECT_FALSE(out.nodata.has_value());
    for (std::size_t i = 0; i < out.data.size(); ++i)
        ASSERT_EQ(out.data[i], std::round(r.data[i] * 2.0) * 0.5) << "pixel " << i;
}

// One file of 600 x 530 pixels (four superblocks), encoded and decoded whole
// once for all the region tests.
class DecodeRegion : public ::testing::Test {
protected:
    // The order matters: decode uses dir_ and ryk_, so both must be set and the file encoded
    // before whole_ is made. A width and height of 0 select the full grid. The tests share this
    // state and must not modify it.
    static void SetUpTestSuite() {
        dir_ = new ScratchDir;
        write_tiff(*dir_ / "src.tif", holey_raster(600, 530));
        ryk_ = new std::string((*dir_ / "src.ryk").string());
        encoded_ = ryk::api::encode_file((*dir_ / "src.tif").string(), *ryk_, options_of({"", 1.0, 0, 1, false}));
        whole_ = new TerrainRaster(decode({0, 0, 0, 0, 0}, "whole.tif"));
    }
    static void TearDownTestSuite() {
        // The scratch directory is deleted last, after the objects that were made from its files.
        // Deleting a pointer that was never set does nothing.
        delete whole_;
        delete ryk_;
        delete dir_;
    }

    // The pixels come from the GeoTIFF read back from disk, not from memory, so the region tests
    // cover the writing of the output too. A later call with the same name overwrites the file.
    static TerrainRaster decode(DecodeOptions o, const std::string& name, ryk::api::DecodeResult* result = nullptr) {
        const auto r = ryk::api::decode_file(*ryk_, (*dir_ / name).string(), o);
        if (result) *result = r;
        return ryk::io::read_gdal((*dir_ / name).string());
    }

    // Crop of the whole decode, zeros beyond the grid.
    static void expect_crop(const TerrainRaster& region, uint32_t x, uint32_t y) {
        const TerrainRaster& whole = *whole_;
        for (uint32_t r = 0; r < region.height; ++r)
            for (uint32_t c = 0; c < region.width; ++c) {
                const double got = region.data[std::size_t{r} * region.width + c];
                // Grid coordinates are found by adding the region's corner. For a region starting
                // at x = 595 in the 600-wide grid, column 4 is the last real one, and column 5
                // gives gx = 600, where kNodata is expected.
                const uint32_t gx = x + c, gy = y + r;
                // Past the grid's edge: NoData, never a valid zero.
                const double want =
                    gx < whole.width && gy < whole.height ? whole.data[std::size_t{gy} * whole.width + gx] : kNodata;
                ASSERT_EQ(got, want) << "region pixel (" << c << ", " << r << ")";
            }
    }

    // The suite's state is static because the tests run on separate fixture objects but must share
    // one encode and one full decode.
    static inline ScratchDir* dir_ = nullptr;
    static inline std::string* ryk_ = nullptr;
    static inline ryk::api::EncodeResult encoded_;
    static inline TerrainRaster* whole_ = nullptr;
};

TEST_F(DecodeRegion, EqualsTheCropOfTheWholeDecode) {
    struct Case {
        const char* name;
        DecodeOptions region;
    };
    // The region fields are x, y, width, height and thread count. The corner (500, 500) with 30 x
    // 20 pixels touches all four superblocks, and 300 rows split into strips of 256 and 44.
    // Starting at 590 with a width of 30 leaves 20 columns beyond the grid.
    const Case cases[] = {
        {"inside one superblock", {10, 20, 5, 5, 0}},
        {"one pixel", {511, 511, 1, 1, 0}},
        {"across both superblock boundaries", {500, 500, 30, 20, 0}},
        {"300 rows, two strips", {3, 200, 40, 300, 0}},
        {"past the right edge", {590, 10, 30, 8, 0}},
        {"past the bottom edge", {20, 520, 7, 25, 0}},
        {"past both edges", {595, 55, 10, 10, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ryk::api::DecodeResult result;
        const TerrainRaster region = decode(c.region, "region.tif", &result);
        // A region that reaches past the grid keeps the size asked for, both in the result and in
        // the file; it is not clipped to the grid.
        EXPECT_EQ(result.width, c.region.width);
        EXPECT_EQ(result.height, c.region.height);
        ASSERT_EQ(region.width, c.region.width);
        ASSERT_EQ(region.height, c.region.height);
        expect_crop(region, c.region.x, c.region.y);
    }
}

TEST_F(DecodeRegion, OriginMovesToTheRegionCorner) {
    const TerrainRaster region = decode({10, 20, 5, 5, 0}, "corner.tif");
    // The corner moves by whole pixels: 1000 + 10 * 2 = 1020 and 2000 + 20 * -2 = 1960. The pixel
    // size must stay the same, and so must the origin of the full decode.
    EXPECT_EQ(region.transform.origin_x, 1020.0);
    EXPECT_EQ(region.transform.origin_y, 1960.0);
    EXPECT_EQ(region.transform.pixel_width, 2.0);
    EXPECT_EQ(region.transform.pixel_height, -2.0);
    EXPECT_EQ(whole_->transform.origin_x, 1000.0);
    EXPECT_EQ(whole_->transform.origin_y, 2000.0);
    ASSERT_TRUE(region.nodata.has_value());
    EXPECT_EQ(*region.nodata, kNodata);
}

TEST_F(DecodeRegion, OnlySuperblocksMeetingTheRegionAreDecoded) {
    ryk::api::DecodeResult one, all, right;
    // Column 599 lies in the right superblock of the top row and pixel (0, 0) in the left one,
    // while the 30 x 20 region touches all four. Only the last may therefore reach the encoder's
    // total.
    decode({600 - 1, 0, 1, 1, 0}, "a.tif", &right);
    decode({0, 0, 1, 1, 0}, "b.tif", &one);
    decode({500, 500, 30, 20, 0}, "c.tif", &all);
    // The all-NoData superblock at (512, 0) and the others hold at least one block each.
    EXPECT_GE(right.blocks_decoded, 1u);
    EXPECT_GE(one.blocks_decoded, 1u);
    EXPECT_LT(one.blocks_decoded, encoded_.total_blocks);
    EXPECT_EQ(all.blocks_decoded, encoded_.total_blocks);
    ryk::api::DecodeResult two;
    // Columns 0 to 512 take in just one column of the right superblock, yet that superblock must
    // be decoded whole, so the count is the sum of the two single-superblock counts.
    decode({0, 0, 513, 1, 0}, "e.tif", &two);
    EXPECT_EQ(two.blocks_decoded, one.blocks_decoded + right.blocks_decoded);
}

TEST(DecodeFileThreads, FilesAndDecodesDoNotDependOnTheThreadCount) {
    RYK_REQUIRE_DEM(bigtujunga, "srtm1_bigtujunga_utm11n.tif");
    ScratchDir dir;
    for (const Mode& mode : {Mode{"", 1.0, 0, 1, false}, Mode{"", 2.0, 1, 1, true}}) {
        SCOPED_TRACE(mode_label(mode));
        ryk::api::encode_file(bigtujunga.string(), (dir / "t1.ryk").string(), options_of(mode, 1));
        ryk::api::encode_file(bigtujunga.string(), (dir / "t3.ryk").string(), options_of(mode, 3));
        // Equality byte for byte means that block order and offsets in the file must not follow
        // the order in which threads finish.
        EXPECT_EQ(ryk::test::read_bytes(dir / "t1.ryk"), ryk::test::read_bytes(dir / "t3.ryk"));
        DecodeOptions o;
        // Both decodes may start from t1.ryk, as the check above has shown the two encoded files
        // to be equal. Here the pixels are compared, not the bytes of the GeoTIFFs.
        o.num_threads = 1;
        ryk::api::decode_file((dir / "t1.ryk").string(), (dir / "d1.tif").string(), o);
        o.num_threads = 4;
        ryk::api::decode_file((dir / "t1.ryk").string(), (dir / "d4.tif").string(), o);
        EXPECT_EQ(ryk::io::read_gdal((dir / "d1.tif").string()).data,
                  ryk::io::read_gdal((dir / "d4.tif").string()).data);
    }
}

TEST(DecodeFileErrors, RegionChecksComeBeforeTheFileIsOpened) {
    ScratchDir dir;
    const std::string missing = (dir / "missing.ryk").string();
    const std::string out = (dir / "out.tif").string();
    struct Case {
        DecodeOptions options;
        const char* message;
    };
    // The third case ends at 2147483000 + 1000 = 2147484000, beyond the limit. In the last case
    // each edge is within range, but 70000 * 70000 = 4900000000 pixels exceed 4294967296, so the
    // area needs its own check in 64 bits.
    const Case cases[] = {
        {{0, 0, 100, 0, 0}, "region must specify both width and height (or neither for the full grid)"},
        {{0, 0, 0, 100, 0}, "region must specify both width and height (or neither for the full grid)"},
        {{2147483000u, 0, 1000, 1, 0}, "region must end at or before pixel 2147483647 (x + width, y + height)"},
        {{0, 4000000000u, 1, 1, 0}, "region must end at or before pixel 2147483647 (x + width, y + height)"},
        {{0, 0, 70000, 70000, 0}, "region must hold fewer than 4294967296 pixels"},
    };
    for (const Case& c : cases) {
        try {
            // The input does not exist, so a region message proves that the options were checked
            // first. invalid_argument is not derived from runtime_error, which keeps the two kinds
            // of failure apart.
            ryk::api::decode_file(missing, out, c.options);
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(out));
    try {
        ryk::api::decode_file(missing, out, DecodeOptions{});
        ADD_FAILURE() << "a missing file decoded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open file for reading: " + missing);
    }
}

TEST(DecodeFileErrors, CorruptBlockLeavesNoOutputFile) {
    ScratchDir dir;
    write_tiff(dir / "src.tif", smooth_raster(80, 60));
    const auto path = dir / "src.ryk";
    ryk::api::encode_file((dir / "src.tif").string(), path.string(), options_of({"", 1.0, 0, 0, false}));
    auto bytes = ryk::test::read_bytes(path);
    const auto info = ryk::api::info_file(path.string());
    // Flipping a single bit is sure to change the byte, and the checksum in the index is left
    // alone, so the mismatch must be reported before the damaged payload is used.
    bytes[info.blocks.at(0).offset + 1] ^= 0x10;
    ryk::test::write_bytes(path, bytes);
    const auto out = dir / "out.tif";
    try {
        ryk::api::decode_file(path.string(), out.string(), DecodeOptions{});
        ADD_FAILURE() << "a corrupt block decoded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Corrupt RYK: block CRC32 mismatch");
    }
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(DecodeFileErrors, OutputThatCannotBeCreated) {
    ScratchDir dir;
    write_tiff(dir / "src.tif", smooth_raster(30, 20));
    ryk::api::encode_file((dir / "src.tif").string(), (dir / "src.ryk").string(), options_of({"", 1.0, 0, 0, false}));
    const std::string out = (dir / "no-such-dir" / "out.tif").string();
    try {
        ryk::api::decode_file((dir / "src.ryk").string(), out, DecodeOptions{});
        ADD_FAILURE() << "wrote into a missing directory";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "GDAL: Failed to create output file: " + out);
    }
}

// decode_file streams a region stripe by stripe; the GeoTIFF
// must equal, byte for byte, the one written from the region decoded whole in
// the same 256-row strips. Regions start off the superblock grid so that
// stripes and strips never line up, and one reaches past both edges; with more
// threads than a stripe has superblocks, two stripes decode at once throughout.
TEST(DecodeFileStreaming, EqualsTheWholeRegionWrittenInStrips) {
    ScratchDir dir;
    // At 1100 x 1300 the grid has three columns and three rows of superblocks, so a stripe holds
    // at most three and 5 threads exceed that. The holes make the comparison cover NoData as well.
    write_tiff(dir / "src.tif", holey_raster(1100, 1300));
    const std::string in = (dir / "src.ryk").string();
    const auto encoded = ryk::api::encode_file((dir / "src.tif").string(), in, options_of({"", 1.0, 0, 1, false}));
    // The region from (700, 1000) ends at (1400, 1600), past both edges. The last region has only
    // rows 511 and 512, which belong to two different stripes.
    for (const DecodeOptions& o : {DecodeOptions{0, 0, 0, 0, 2}, DecodeOptions{0, 0, 0, 0, 5},
                                   DecodeOptions{3, 77, 900, 1100, 2}, DecodeOptions{700, 1000, 700, 600, 1},
                                   DecodeOptions{0, 511, 20, 2, 0}}) {
        SCOPED_TRACE(std::to_string(o.x) + "," + std::to_string(o.y) + "," + std::to_string(o.width) + "," +
                     std::to_string(o.height));
        uint32_t progress_calls = 0, last_done = 0, total = 0;
        const auto streamed = ryk::api::decode_file(in, (dir / "streamed.tif").string(), o,
                                                    [&](uint32_t done, uint32_t of) {
                                                        ++progress_calls;
                                                        // Progress must rise by exactly one per call,
                                                        // without gaps or repeats, even while two stripes
                                                        // decode at once, and it must end at the announced
                                                        // total.
                                                        EXPECT_EQ(done, last_done + 1);
                                                        last_done = done;
                                                        total = of;
                                                    });
        EXPECT_EQ(last_done, total);
        EXPECT_EQ(progress_calls, total);

        ryk::container::RykHeader header;
        uint32_t blocks = 0;
        const IntGrid grid = ryk::api::decode_grid(in, o, &header, &blocks);
        EXPECT_EQ(streamed.blocks_decoded, blocks);
        // This moves the origin to the region's corner in the same way decode_file has to: for (3,
        // 77) it becomes 1006 and 1846. The rotation terms are zero for this raster.
        GeoTransform t = header.transform;
        t.origin_x += o.x * t.pixel_width + o.y * t.rotation_x;
        t.origin_y += o.x * t.rotation_y + o.y * t.pixel_height;
        const auto nodata = ryk::api::region_nodata(header, o);
        {
            ryk::io::GdalWriter writer((dir / "whole.tif").string(), grid.width, grid.height, t,
                                       header.wkt_projection, nodata);
            std::vector<double> strip(std::size_t{grid.width} * 256);
            // The writes use the same 256-row steps as the streamed file, since the files are
            // compared as bytes, not as pixels. The last strip is shorter: 1300 rows leave 20
            // after five full strips.
            for (uint32_t row = 0; row < grid.height; row += 256) {
                const uint32_t rows = std::min(256u, grid.height - row);
                ryk::terrain::dequantize_rows(grid, row, rows, header.precision, nodata, strip.data());
                writer.write_rows(row, strip.data(), rows, grid.width);
            }
            // The writer has to be closed before the file is read back, or data not yet written
            // out could be missing from the comparison.
            writer.close();
        }
        EXPECT_EQ(ryk::test::read_bytes(dir / "streamed.tif"), ryk::test::read_bytes(dir / "whole.tif"));
        EXPECT_FALSE(std::filesystem::exists(dir / "streamed.tif.ryk-partial"));
    }
}

// A block that fails its CRC halfway through a streamed decode leaves neither
// a partial GeoTIFF nor a lost one: an earlier output of the same name stays.
// In the middle row of superblocks, the next row may already be decoding on
// the second thread when the error comes.
TEST(DecodeFileStreaming, CorruptBlockHalfwayKeepsTheEarlierOutput) {
    ScratchDir dir;
    write_tiff(dir / "src.tif", holey_raster(600, 1100));
    const std::string source = (dir / "src.ryk").string();
    ryk::api::encode_file((dir / "src.tif").string(), source, options_of({"", 1.0, 0, 1, false}));
    const std::string out = (dir / "out.tif").string();
    // A good decode first puts a complete file at the output path; its bytes are the reference
    // after each failed attempt.
    ryk::api::decode_file(source, out, DecodeOptions{});
    const auto before = ryk::test::read_bytes(out);

    const auto info = ryk::api::info_file(source);
    // The raster has superblock rows at 0, 512 and 1024. Row 512 fails with a stripe still to
    // come, and row 1024 fails in the last one, when the earlier stripes have been decoded.
    for (const uint32_t corrupt_row : {512u, 1024u}) {
        SCOPED_TRACE(corrupt_row);
        const std::string in = (dir / ("corrupt" + std::to_string(corrupt_row) + ".ryk")).string();
        auto bytes = ryk::test::read_bytes(source);
        for (const auto& e : info.blocks)
            if (e.y == corrupt_row && e.x == 512) ++bytes[e.offset + e.size / 2];  // one block only
        ryk::test::write_bytes(in, bytes);
        for (const uint32_t threads : {1u, 2u}) {
            EXPECT_THROW(ryk::api::decode_file(in, out, DecodeOptions{0, 0, 0, 0, threads}), std::runtime_error);
            EXPECT_EQ(ryk::test::read_bytes(out), before);
            EXPECT_FALSE(std::filesystem::exists(out + ".ryk-partial"));
        }
    }
}

// An output type checked stripe by stripe: a value that does not fit in the third
// stripe is found after the output was begun, and refused with its grid row.
TEST(DecodeFileStreaming, OutputTypeMisfitInALaterStripeLeavesNothing) {
    ScratchDir dir;
    Raster r = smooth_raster(300, 1100);
    // Int16 ends at 32767. Row 1050 lies in the third stripe, which starts at 1024, so two good
    // stripes come before the misfit. The other samples of this raster fit easily.
    r.data[std::size_t{1050} * 300 + 4] = 40000.0;  // beyond Int16
    write_tiff(dir / "src.tif", r);
    const std::string in = (dir / "src.ryk").string(), out = (dir / "out.tif").string();
    ryk::api::encode_file((dir / "src.tif").string(), in, options_of({"", 1.0, 0, 0, false}));
    try {
        ryk::api::decode_file(in, out, DecodeOptions{}, {}, ryk::terrain::SampleType::int16);
        FAIL() << "decoded";
    } catch (const std::invalid_argument& e) {
        // rfind with position 0 tests whether the message starts with this text, so the rest of
        // the message may change. The row is counted in the grid, not within the stripe.
        EXPECT_EQ(std::string(e.what()).rfind("value 40000 at row 1050, column 4 does not fit Int16", 0), 0u) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(out + ".ryk-partial"));
    // Rows 0 to 999 do not include the misfit, so the same file converts to Int16: the check
    // covers the region asked for and not the whole grid.
    EXPECT_NO_THROW(ryk::api::decode_file(in, out, DecodeOptions{0, 0, 300, 1000, 0}, {}, ryk::terrain::SampleType::int16));
}

}  // namespace

namespace {

// decode_elevations (file) and decode_array_elevations (bytes) give, stripe by
// stripe, exactly what converting the whole decoded grid gives, for regions
// inside, across and past the grid's edge and for several output types, also
// with more threads than a stripe has superblocks (two stripes decoding at once).
TEST(DecodeElevations, EqualTheWholeGridConverted) {
    ScratchDir dir;
    write_tiff(dir / "src.tif", holey_raster(1100, 1300));
    const std::string in = (dir / "src.ryk").string();
    ryk::api::encode_file((dir / "src.tif").string(), in, options_of({"compact", 1.0, 0, 2, false}));
    const auto bytes = ryk::test::read_bytes(in);
    using ryk::terrain::SampleType;
    for (const DecodeOptions& o : {DecodeOptions{0, 0, 0, 0, 2}, DecodeOptions{0, 0, 0, 0, 5},
                                   DecodeOptions{3, 77, 900, 1100, 2}, DecodeOptions{700, 1000, 700, 600, 1},
                                   DecodeOptions{0, 511, 20, 2, 0}})
        for (SampleType type : {SampleType::float64, SampleType::float32, SampleType::int32}) {
            SCOPED_TRACE(std::to_string(o.x) + "," + std::to_string(o.y) + "," + std::to_string(o.width) + "," +
                         std::to_string(o.height) + " type " + std::to_string(static_cast<int>(type)));
            ryk::container::RykHeader header;
            const IntGrid grid = ryk::api::decode_grid(in, o, &header);
            const std::size_t size = ryk::terrain::sample_type_size(type);
            // The reference is a plain byte buffer, so one comparison serves all three sample
            // types; its size depends on the bytes per sample.
            std::vector<unsigned char> expected(std::size_t{grid.width} * grid.height * size);
            ryk::terrain::dequantize_rows_as(grid, 0, grid.height, header.precision,
                                             ryk::api::region_nodata(header, o), type, expected.data());

            for (bool from_bytes : {false, true}) {
                std::vector<unsigned char> got;
                int calls = 0;
                // The decoder asks for memory once it knows the region's size and writes straight
                // into the returned span. The vector must stay alive and keep its storage until
                // the decode returns. The fill with 0xAB lets samples that were not written show
                // up as differences.
                auto allocate = [&](uint32_t w, uint32_t h) -> std::span<std::byte> {
                    ++calls;
                    EXPECT_EQ(w, grid.width);
                    EXPECT_EQ(h, grid.height);
                    got.assign(std::size_t{w} * h * size, 0xAB);
                    return std::as_writable_bytes(std::span(got));
                };
                ryk::container::RykHeader seen;
                if (from_bytes)
                    ryk::api::decode_array_elevations(bytes, o, type, allocate, &seen);
                else
                    ryk::api::decode_elevations(in, o, type, allocate, &seen);
                // A second call would refill the buffer and lose the stripes already stored, so
                // exactly one is allowed.
                EXPECT_EQ(calls, 1);
                EXPECT_EQ(seen.width, header.width);
                EXPECT_TRUE(got == expected) << (from_bytes ? "from bytes" : "from the file");
            }
        }
}

// A value the type cannot hold, in a later stripe, is refused with the message
// the whole grid's check gives (its grid row and column).
TEST(DecodeElevations, MisfitInALaterStripeNamesItsRow) {
    ScratchDir dir;
    Raster r = smooth_raster(300, 1100);
    r.data[std::size_t{1050} * 300 + 4] = 40000.0;  // beyond Int16
    write_tiff(dir / "src.tif", r);
    const std::string in = (dir / "src.ryk").string();
    ryk::api::encode_file((dir / "src.tif").string(), in, options_of({"", 1.0, 0, 0, false}));
    std::vector<int16_t> out;
    // The span points into out, which is declared outside the lambda so that it outlives the call.
    auto allocate = [&](uint32_t w, uint32_t h) -> std::span<std::byte> {
        out.resize(std::size_t{w} * h);
        return std::as_writable_bytes(std::span(out));
    };
    try {
        ryk::api::decode_elevations(in, DecodeOptions{}, ryk::terrain::SampleType::int16, allocate);
        FAIL() << "decoded";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind("value 40000 at row 1050, column 4 does not fit Int16", 0), 0u) << e.what();
    }
    EXPECT_NO_THROW(ryk::api::decode_elevations(in, DecodeOptions{0, 0, 300, 1000, 0}, ryk::terrain::SampleType::int16,
                                                allocate));
    // A buffer one sample short is refused before anything is decoded into it.
    auto short_by_one = [&](uint32_t w, uint32_t h) -> std::span<std::byte> {
        out.assign(std::size_t{w} * h - 1, 0);
        return std::as_writable_bytes(std::span(out));
    };
    try {
        // The raster still holds the 40000 that does not fit Int16, so getting the size message
        // instead shows that the buffer, one sample short of 330000, was refused first.
        ryk::api::decode_elevations(in, DecodeOptions{}, ryk::terrain::SampleType::int16, short_by_one);
        FAIL() << "decoded into a short buffer";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "the elevation buffer holds fewer than width x height samples");
    }
}

}  // namespace
