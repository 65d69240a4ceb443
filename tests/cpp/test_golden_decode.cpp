// Frozen .ryk files (tests/data, made once by make_golden.py) must keep
// decoding to exactly the grids they were written from: a change that breaks
// reading existing files fails here.
#include <gtest/gtest.h>

#include <string>

#include "ryk/api.hpp"
#include "sha256.hpp"
#include "test_support.hpp"

namespace {

using ryk::test::sha256_hex;

struct Golden {
    const char* file;
    uint8_t pipeline_id;
    uint16_t context_model;
    double precision;
    uint64_t blocks;
    const char* values_sha256;  // int32 values, little-endian, row-major
};

constexpr const char* kMaskSha256 = "cdacfeb26bee3aa5862bb4b12b0145d865ae3229c9f257fb5f504e4ca3b065d6";  // 188 NoData pixels

const Golden kGolden[] = {
    {"golden_simple_p1.ryk", 0, 0, 1.0, 1, "2e3e253daa88e522a12ee623ef907f87877820c01d6ee586ed0b68bf0b0621c5"},
    {"golden_extended_p0_1.ryk", 0, 1, 0.1, 1, "b83835256093614f2e3eb38551a1c7f71d59f2521de871004624bbfd0a342737"},
    {"golden_simple_p0_25_fixed.ryk", 0, 0, 0.25, 6, "a11d5415b6d6a4ca05751511364c56e8ad98ba1be3ab996fb2bddab7ced9a3be"},
    {"golden_wavelet_p2.ryk", 1, 0, 2.0, 4, "ad04bbcb5d70ce42aafe8bd9e701874825060bb61dd489021101e17e30e14ca6"},
    // The compact model: its own fill under the NoData mask, so its own values hash.
    {"golden_compact_p0_01.ryk", 0, 2, 0.01, 1, "b5ff5c57ecd127559dcdfb70860ab3649db2a5c3fc3d0c264ca08e6e5b58735b"},
};

}  // namespace

TEST(GoldenDecode, FrozenFilesDecodeToTheirGrids) {
    for (const Golden& g : kGolden) {
        SCOPED_TRACE(g.file);
        const std::string path = std::string(RYK_SOURCE_DIR) + "/tests/data/" + g.file;
        const auto info = ryk::api::info_file(path);
        EXPECT_EQ(info.header.pipeline_id, g.pipeline_id);
        EXPECT_EQ(info.header.context_model, g.context_model);
        EXPECT_EQ(info.header.precision, g.precision);
        EXPECT_EQ(info.header.nodata_value, -9999.0);
        EXPECT_EQ(info.block_count, g.blocks);
        for (unsigned threads : {1u, 3u}) {
            ryk::api::DecodeOptions options;
            options.num_threads = threads;
            uint32_t blocks = 0;
            const auto grid = ryk::api::decode_grid(path, options, nullptr, &blocks);
            ASSERT_EQ(grid.width, 150u);
            ASSERT_EQ(grid.height, 90u);
            EXPECT_EQ(blocks, g.blocks);
            EXPECT_EQ(sha256_hex(grid.values.data(), grid.values.size() * sizeof(int32_t)), g.values_sha256);
            EXPECT_EQ(sha256_hex(grid.nodata_mask.data(), grid.nodata_mask.size()), kMaskSha256);
        }
        EXPECT_TRUE(ryk::api::verify_file(path, "").passed);
    }
}
