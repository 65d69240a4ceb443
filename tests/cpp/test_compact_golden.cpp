// Frozen compact-model output: the SHA-256 of whole compact files made from
// grids built here and from a real DEM. Any change to the compact bitstream
// (model, contexts, adaptation, coder, header checksum) changes these and
// must be deliberate: files already written must keep decoding.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "compact_support.hpp"
#include "ryk/api.hpp"
#include "ryk/compact.hpp"
#include "sha256.hpp"
#include "test_support.hpp"

namespace {

using ryk::terrain::IntGrid;
using namespace ryk::test;

IntGrid extremes() {
    IntGrid g;
    g.width = 37;
    g.height = 29;
    for (uint32_t i = 0; i < g.width * g.height; ++i)
        g.values.push_back(i % 3 == 0   ? std::numeric_limits<int32_t>::min()
                           : i % 3 == 1 ? std::numeric_limits<int32_t>::max()
                                        : static_cast<int32_t>(i * 2654435761u));
    return g;
}

// The compact file encode_file writes for a DEM.
std::vector<uint8_t> compact_file_of(const std::filesystem::path& dem, double precision, uint32_t threads) {
    ScratchDir dir;
    ryk::api::EncodeOptions options;
    options.context_model = 2;
    options.precision = precision;
    options.num_threads = threads;
    const auto out = dir / "dem.ryk";
    ryk::api::encode_file(dem.string(), out.string(), options);
    return read_bytes(out);
}

struct GoldenGrid {
    const char* name;
    IntGrid grid;
    double precision;
    const char* sha256;
};

TEST(CompactGolden, FilesOfGridsMadeHere) {
    const GoldenGrid cases[] = {
        {"hills 300 x 200 at 0.01 with NoData", hills(300, 200, 100.0, true), 0.01,
         "a76b10e14bf2cef146222778a6e289341e736f1225f212082ed6359c821b494b"},
        {"hills 513 x 3 at 1", hills(513, 3, 1.0, false), 1.0,
         "3b1db174336a700f3d5ae8e3fb4a5f64708336e08d210de91d6a7890d2938d14"},
        {"int32 extremes 37 x 29", extremes(), 1.0,
         "bcf68e5e957e9b892db3f8b8dcd6b392cd34eaf11dd2f78af2bc743f0a1dc89b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto one = compact_file(c.grid, 1, false, c.precision);
        EXPECT_EQ(sha256_hex(one.data(), one.size()), c.sha256);
        EXPECT_EQ(compact_file(c.grid, 3, false, c.precision), one);
    }
}

// A block of each format, forced: every format's bitstream is pinned even
// where the encoder's choice would not pick it (it writes only formats 3 to
// 5 now; files with blocks of formats 0 to 2 must keep decoding).
TEST(CompactGolden, BlocksOfEachFormat) {
    const IntGrid grid = hills(200, 150, 10.0, true);
    const char* expected[6] = {"ae4a5645b27977867d1871a8a9883171c626011b828253e6b7ffc7b9d340d8fd",
                               "3849f378ce13e99bd7c6c5cebe9a1af2b85aba16d6089c3c51ec7961c51be1ab",
                               "5ba6ac8f866bb094fb282079d8de9e6cfbb0edfe46ca61fdc6c53fec7e6bb80d",
                               "cf82252328f52f2be474ddca1fd11e3ef2cde20a7ef4c7ad824d0bcb201005af",
                               "666b3af17aa26a2cfe186b44d3b7ad2a755c31d4b2e792687bca237a7990e4fb",
                               "05efef3395a15a3fa7aabef320b89dc8681ea5e3e7dfe064dc9c687ef72fb370"};
    for (int f = 0; f < 6; ++f) {
        std::vector<uint8_t> block;
        ryk::compact::encode_superblock(grid, block, f);
        EXPECT_EQ(sha256_hex(block.data(), block.size()), expected[f]) << "format " << f;
    }
}

// The gully (43 x 89, 1088 valid pixels) is where the trial of every
// weighting pays: at 0.01 its one superblock is coded with the sharp weights
// (format 4).
TEST(CompactGolden, FileOfATinyMostlyNodataDem) {
    RYK_REQUIRE_DEM(path, "lidar_gully_3m_float32.tif");
    const auto bytes = compact_file_of(path, 0.01, 0);
    auto reader = reader_of(bytes);
    ASSERT_EQ(reader->entries.size(), 1u);
    EXPECT_EQ(bytes[reader->entries[0].offset], 4);
    EXPECT_EQ(sha256_hex(bytes.data(), bytes.size()), "08c757bc7e2dc315762787876c8105a481d11ee98e47d64db5ed6cb20b7f4c6c");
}

TEST(CompactGolden, FileOfARealDem) {
    RYK_REQUIRE_DEM(path, "srtm3_fortworth_tx.tif");
    const auto bytes = compact_file_of(path, 1.0, 2);
    EXPECT_EQ(sha256_hex(bytes.data(), bytes.size()), "faaf8d82b26695f742452740029edbc0d121097f3445fe5cc6eaec0d2d62450e");
}

}  // namespace
