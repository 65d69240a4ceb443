// encode_array and decode_array against the file operations: the same bytes
// for the same samples and georeferencing, the same grids for the same
// regions, the same errors for the same damaged content.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ryk/api.hpp"
#include "ryk/io.hpp"
#include "ryk/terrain.hpp"
#include "test_support.hpp"

namespace {

using namespace ryk;
using ryk::test::read_bytes;
using ryk::test::ScratchDir;

struct DemCase {
    const char* file;
    double precision;
    int32_t pipeline;
    int32_t context;
    bool quadtree;
};

// Every shared DEM at its natural precision, and the other coding modes on a few.
const DemCase kDems[] = {
    {"srtm3_alps_n47e009.tif", 1.0, 0, 0, true},
    {"srtm1_bigtujunga_utm11n.tif", 1.0, 1, 0, true},
    {"srtm3_fortworth_tx.tif", 1.0, 0, 1, false},
    {"lidar_slovenia_1m_float32.tif", 0.01, 0, 1, true},
    {"marsh_tidal_2m_float32.tif", 0.01, 0, 0, true},
    {"lidar_gully_3m_float32.tif", 0.01, 0, 0, false},
    {"terrainrgb_fuji_z10_float32.tif", 0.1, 0, 0, true},
};

void PrintTo(const DemCase& c, std::ostream* os) { *os << c.file << " at " << c.precision; }

class MemoryCodecOnDem : public ::testing::TestWithParam<DemCase> {};

api::EncodeOptions options_of(const DemCase& c) {
    api::EncodeOptions options;
    options.precision = c.precision;
    options.pipeline_id = c.pipeline;
    options.context_model = c.context;
    options.disable_quadtree = !c.quadtree;
    options.num_threads = 2;
    return options;
}

TerrainView view_of(const TerrainRaster& raster) {
    TerrainView view;
    view.data = raster.data.data();
    view.width = raster.width;
    view.height = raster.height;
    view.transform = raster.transform;
    view.nodata = raster.nodata;
    view.wkt_projection = raster.wkt_projection;
    return view;
}

void expect_same_grid(const terrain::IntGrid& a, const terrain::IntGrid& b) {
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    EXPECT_EQ(a.nodata_mask, b.nodata_mask);
    EXPECT_EQ(a.values, b.values);
}

TEST_P(MemoryCodecOnDem, ArrayAndFileAgreeBitForBit) {
    const DemCase& c = GetParam();
    RYK_REQUIRE_DEM(dem, c.file);
    ScratchDir dir;
    const auto path = (dir / "file.ryk").string();
    const api::EncodeOptions options = options_of(c);

    const api::EncodeResult from_file = api::encode_file(dem.string(), path, options);
    const TerrainRaster raster = io::read_gdal(dem.string());
    api::EncodeResult from_array;
    const std::vector<uint8_t> bytes = api::encode_array(view_of(raster), options, &from_array);
    ASSERT_EQ(bytes, read_bytes(path));
    EXPECT_EQ(from_array.output_bytes, bytes.size());
    EXPECT_EQ(from_array.total_blocks, from_file.total_blocks);
    EXPECT_EQ(from_array.predictor_counts, from_file.predictor_counts);
    EXPECT_EQ(from_array.width, raster.width);

    // Whole grid and a region that crosses superblock edges, decoded from bytes and from the file.
    const uint32_t rw = std::min(raster.width, 600u), rh = std::min(raster.height, 530u);
    for (const api::DecodeOptions region : {api::DecodeOptions{0, 0, 0, 0, 2},
                                            api::DecodeOptions{raster.width - rw, raster.height - rh, rw, rh, 1}}) {
        container::RykHeader h_file, h_array;
        uint32_t blocks_file = 0, blocks_array = 0;
        const terrain::IntGrid g_file = api::decode_grid(path, region, &h_file, &blocks_file);
        const terrain::IntGrid g_array = api::decode_array(bytes, region, &h_array, &blocks_array);
        expect_same_grid(g_array, g_file);
        EXPECT_EQ(blocks_array, blocks_file);
        EXPECT_EQ(h_array.wkt_projection, h_file.wkt_projection);
        EXPECT_EQ(h_array.flags, h_file.flags);
    }
}

INSTANTIATE_TEST_SUITE_P(RealTerrain, MemoryCodecOnDem, ::testing::ValuesIn(kDems),
                         [](const ::testing::TestParamInfo<DemCase>& info) {
                             std::string name = info.param.file;
                             return name.substr(0, name.find('.'));
                         });

// Samples the quantizer cannot keep as they are (NaN, infinities, values
// beyond the int32 range of steps, NoData given and not given) must be
// treated the same way whether they come through GDAL or from memory.
TEST(MemoryCodec, OddSamplesFollowTheFileRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> samples(70 * 33);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 100.0 + 0.37 * static_cast<double>(i % 70);
    samples[5] = nan;
    samples[71] = inf;
    samples[200] = -inf;
    samples[300] = -9999.0;
    for (const std::optional<double> nodata : {std::optional<double>{}, std::optional<double>{-9999.0},
                                               std::optional<double>{nan}}) {
        SCOPED_TRACE(nodata ? std::to_string(*nodata) : "no NoData");
        TerrainView view;
        view.data = samples.data();
        view.width = 70;
        view.height = 33;
        view.transform = GeoTransform{500000.0, 2.0, 0.0, 4100000.0, 0.0, -2.0};
        view.nodata = nodata;
        ScratchDir dir;
        const auto tif = (dir / "odd.tif").string();
        const auto ryk = (dir / "odd.ryk").string();
        io::write_gdal(tif, view);
        api::EncodeOptions options;
        options.precision = 0.5;
        options.num_threads = 1;

        std::string file_error, array_error;
        std::vector<uint8_t> bytes;
        try {
            api::encode_file(tif, ryk, options);
        } catch (const std::exception& e) {
            file_error = e.what();
        }
        try {
            bytes = api::encode_array(view, options);
        } catch (const std::exception& e) {
            array_error = e.what();
        }
        EXPECT_EQ(array_error, file_error);
        if (file_error.empty()) {
            EXPECT_EQ(bytes, read_bytes(ryk));
        }
    }
}

// Large arrays are quantized on the worker threads: the bytes, the count of
// NaN and infinite samples and the refusals must not depend on the thread count.
TEST(MemoryCodec, QuantizingOnSeveralThreadsChangesNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const uint32_t w = 1200, h = 900;  // over a million samples: the threaded path
    std::vector<double> samples(std::size_t{w} * h);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 800.0 + 40.0 * std::sin(0.003 * static_cast<double>(i % w)) + 0.02 * static_cast<double>(i / w);
    for (std::size_t at : {std::size_t{5}, std::size_t{w} * 600 + 700, samples.size() - 1}) samples[at] = nan;
    samples[std::size_t{w} * 520 + 1190] = inf;
    samples[std::size_t{w} * 899 + 3] = -inf;
    samples[std::size_t{w} * 300 + 300] = -9999.0;
    for (const int32_t context : {0, 2})
        for (const std::optional<double> nodata : {std::optional<double>{}, std::optional<double>{-9999.0},
                                                   std::optional<double>{nan}}) {
            SCOPED_TRACE(::testing::Message() << "context " << context << ", NoData "
                                              << (nodata ? std::to_string(*nodata) : "none"));
            TerrainView view;
            view.data = samples.data();
            view.width = w;
            view.height = h;
            view.nodata = nodata;
            api::EncodeOptions options;
            options.precision = 0.1;
            options.context_model = context;
            api::EncodeResult one, two;
            options.num_threads = 1;
            const auto bytes = api::encode_array(view, options, &one);
            options.num_threads = 2;
            EXPECT_EQ(api::encode_array(view, options, &two), bytes);
            EXPECT_EQ(two.nonfinite_nodata, one.nonfinite_nodata);
        }
    // Two samples that do not fit, the first in raster order in the lower
    // superblocks: both thread counts name it.
    samples[std::size_t{w} * 850 + 1100] = 5e9;
    samples[std::size_t{w} * 851 + 10] = 3e9;
    TerrainView view;
    view.data = samples.data();
    view.width = w;
    view.height = h;
    api::EncodeOptions options;
    options.context_model = 2;
    options.num_threads = 1;
    const std::string one = test::error_of<std::invalid_argument>([&] { api::encode_array(view, options); });
    options.num_threads = 2;
    EXPECT_EQ(test::error_of<std::invalid_argument>([&] { api::encode_array(view, options); }), one);
    EXPECT_NE(one.find("Value 5000000000 at pixel (1100, 850)"), std::string::npos) << one;

    // A view too large for a grid is refused before anything is sized or read,
    // whatever the thread count.
    view.width = view.height = 70000;
    options.num_threads = 2;
    const std::string too_large = test::error_of([&] { api::encode_array(view, options); });
    EXPECT_NE(too_large.find("Raster too large: 70000 x 70000"), std::string::npos) << too_large;
}

TEST(MemoryCodec, DamagedBytesGiveTheFileMessages) {
    std::vector<double> samples(100 * 80);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<double>(i) * 0.01) * 50.0;
    TerrainView view;
    view.data = samples.data();
    view.width = 100;
    view.height = 80;
    const std::vector<uint8_t> good = api::encode_array(view, api::EncodeOptions{});

    ScratchDir dir;
    std::vector<std::vector<uint8_t>> damaged;
    damaged.push_back({});                                       // nothing
    damaged.push_back({good.begin(), good.begin() + 3});         // part of the magic
    damaged.push_back({good.begin(), good.begin() + 60});        // part of the header
    damaged.push_back({good.begin(), good.end() - 10});          // part of the index
    damaged.push_back(good);
    damaged.back()[0] = 'X';                                     // wrong magic
    damaged.push_back(good);
    damaged.back()[100] ^= 0x40;                                 // a flipped payload bit
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const auto path = (dir / ("bad" + std::to_string(i) + ".ryk"));
        test::write_bytes(path, damaged[i]);
        const std::string from_file = test::error_of([&] { api::decode_grid(path.string(), api::DecodeOptions{}); });
        const std::string from_bytes = test::error_of([&] { api::decode_array(damaged[i], api::DecodeOptions{}); });
        EXPECT_NE(from_file, "<no exception>");
        EXPECT_EQ(from_bytes, from_file);
    }
}

TEST(MemoryCodec, OptionsAreCheckedFirst) {
    TerrainView view;  // no data at all: the option check must come before any look at it
    view.width = 10;
    view.height = 10;
    api::EncodeOptions options;
    options.precision = 0.0;
    EXPECT_THROW(api::encode_array(view, options), std::invalid_argument);
    options.precision = 1.0;
    EXPECT_THROW(api::encode_array(view, options), std::invalid_argument);  // null data
    EXPECT_THROW(api::decode_array({}, api::DecodeOptions{0, 0, 5, 0, 1}), std::invalid_argument);
}

}  // namespace
