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
         "4f44a617a6d32c5a08485029c2c4513ceb8088695df96caa18d85c7f821935fe"},
        {"hills 513 x 3 at 1", hills(513, 3, 1.0, false), 1.0,
         "42e7e00aac9ad59ddd4228554466eb9dcfef7c71b64c6dfbf5be83d2e51b1277"},
        {"int32 extremes 37 x 29", extremes(), 1.0,
         "161da51ace79f535aa50aeecdbf44ebe52f7743ba7e042b5fa901384a2c02878"},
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
                               "9ff477e14528547408cad1f9ad5a7fe416512ccacc2af54cc0ac8fda24ff6c5c",
                               "1d5dd4fc2ac64269b53966afe03e1d3065df12de339222267b9079e6c1abb0e8",
                               "ff3b06a0a797e31389a1b104d671f3ed3da371c0838177ef91c84f4e0219b0d5"};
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
    EXPECT_EQ(sha256_hex(bytes.data(), bytes.size()), "554a7b8d119e1c665fa3130d8656791927a6d75625632e5ddff3bcb0b784c850");
}

TEST(CompactGolden, FileOfARealDem) {
    RYK_REQUIRE_DEM(path, "srtm3_fortworth_tx.tif");
    const auto bytes = compact_file_of(path, 1.0, 2);
    EXPECT_EQ(sha256_hex(bytes.data(), bytes.size()), "6d83d859d6580dd7d7b152715a349c5ea640b271210b783879ef389d29e3bde2");
}

}  // namespace
