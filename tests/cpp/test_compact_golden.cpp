// Frozen compact-model output: the SHA-256 of whole compact files made from
// grids built here and from a real DEM. Any change to the compact bitstream
// (model, contexts, adaptation, coder, header checksum) changes these and
// must be deliberate: files already written must keep decoding.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "compact_support.hpp"
#include "ryk/api.hpp"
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

struct GoldenGrid {
    const char* name;
    IntGrid grid;
    double precision;
    const char* sha256;
};

TEST(CompactGolden, FilesOfGridsMadeHere) {
    const GoldenGrid cases[] = {
        {"hills 300 x 200 at 0.01 with NoData", hills(300, 200, 100.0, true), 0.01,
         "d3cc1a51cb9404e99cf1e4f34de3574e35c833207fbf4eb9183540cbaf7d2be6"},
        {"hills 513 x 3 at 1", hills(513, 3, 1.0, false), 1.0,
         "6729e93d5ca73334b11b62d68d436a7acbd1275e515db3344c98f0991faaec74"},
        {"int32 extremes 37 x 29", extremes(), 1.0,
         "2bd9b875168e02bbbc6c31f5eb43cf1db26eb2d59322808be48cfb7e7f946a24"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto one = compact_file(c.grid, 1, false, c.precision);
        EXPECT_EQ(sha256_hex(one.data(), one.size()), c.sha256);
        EXPECT_EQ(compact_file(c.grid, 3, false, c.precision), one);
    }
}

TEST(CompactGolden, FileOfARealDem) {
    RYK_REQUIRE_DEM(path, "srtm3_fortworth_tx.tif");
    ScratchDir dir;
    ryk::api::EncodeOptions options;
    options.context_model = 2;
    options.num_threads = 2;
    const auto out = dir / "fortworth.ryk";
    ryk::api::encode_file(path.string(), out.string(), options);
    const auto bytes = read_bytes(out);
    EXPECT_EQ(sha256_hex(bytes.data(), bytes.size()), "77152af405de17a7533075efe8f96ffbe36dfa270ee527184e04bc83b5c67ce4");
}

}  // namespace
