// Faults on disk: a full disk while encoding, a GeoTIFF that cannot be
// created or written, and files left behind by an encode that stopped part-way.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ryk/api.hpp"
#include "coding/coding.hpp"
#include "ryk/container.hpp"
#include "ryk/io.hpp"
#include "test_support.hpp"

namespace {

using ryk::test::error_of;
using ryk::test::ScratchDir;

/// A GeoTIFF of width x height smooth elevations.
void write_terrain(std::filesystem::path const& path, uint32_t width, uint32_t height) {
    std::vector<double> data(std::size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            data[std::size_t{y} * width + x] = 300.0 + 20.0 * std::sin(x * 0.05) + 0.7 * y + (x * 7 + y * 3) % 5;
    ryk::TerrainView view;
    view.data = data.data();
    view.width = width;
    view.height = height;
    ryk::io::write_gdal(path.string(), view);
}

TEST(DiskFaults, EncodeToFullDiskRaisesAndNeverReportsSuccess) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
    ScratchDir dir;
    const auto tif = dir / "in.tif";
    write_terrain(tif, 700, 90);  // two superblocks
    for (uint32_t threads : {1u, 2u}) {
        ryk::api::EncodeOptions options;
        options.num_threads = threads;
        EXPECT_EQ(error_of([&] { ryk::api::encode_file(tif.string(), "/dev/full", options); }),
                  "Failed to write file: /dev/full");
    }
}

TEST(DiskFaults, WriterOnFullDiskFailsInFinalizeAndItsDestructorStaysQuiet) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
    ryk::container::RykHeader header;
    header.width = header.height = 1;
    {
        ryk::container::RykWriter writer("/dev/full", header);
        writer.write_superblock(0, {{0, 0, 1, 1, std::vector<uint8_t>(64, 0x55), 0, 0}});
        EXPECT_EQ(error_of([&] { writer.finalize(); }), "Failed to write file: /dev/full");
        writer.finalize();  // already finalized: nothing more to report
    }
    {
        ryk::container::RykWriter abandoned("/dev/full", header);  // destroyed unfinalized: must not throw
    }
}

class DecodeOutput : public ::testing::Test {
protected:
    void SetUp() override {
        write_terrain(dir_ / "in.tif", 40, 30);
        ryk::api::encode_file((dir_ / "in.tif").string(), ryk_.string(), {});
    }
    ScratchDir dir_;
    std::filesystem::path ryk_ = dir_ / "in.ryk";
};

TEST_F(DecodeOutput, UncreatableGeoTiffRaisesTheCreateError) {
    for (const std::string& out : {(dir_ / "missing-dir" / "out.tif").string(), dir_.path().string()}) {
        EXPECT_EQ(error_of([&] { ryk::api::decode_file(ryk_.string(), out, {}); }),
                  "GDAL: Failed to create output file: " + out);
    }
}

TEST_F(DecodeOutput, GeoTiffOnFullDiskRaisesAGdalError) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
    const std::string message = error_of([&] { ryk::api::decode_file(ryk_.string(), "/dev/full", {}); });
    EXPECT_TRUE(message == "GDAL: Failed to create output file: /dev/full" ||
                message == "GDAL: Failed to write raster data")
        << message;
}

// Files an encode leaves when it stops part-way: the writer finalizes what it
// has, so the file is well formed but its index lacks blocks.
class PartialFile : public ::testing::Test {
protected:
    void SetUp() override {
        write_terrain(dir_ / "in.tif", 700, 90);  // superblocks 0 (512 wide) and 1 (188 wide)
        ryk::api::EncodeOptions options;
        options.disable_quadtree = true;  // several blocks per superblock
        ryk::api::encode_file((dir_ / "in.tif").string(), full_.string(), options);
        reader_ = std::make_unique<ryk::container::RykReader>(full_.string());
    }

    /// Rewrites the file through a writer that receives only the blocks `keep` accepts.
    template <typename Keep>
    std::string rewrite(std::string const& name, Keep keep) {
        const std::string path = (dir_ / name).string();
        ryk::container::RykHeader header = reader_->header;
        header.index_offset = 0;
        ryk::container::RykWriter writer(path, header);
        std::vector<ryk::container::RykWriter::PendingBlock> blocks[2];
        for (std::size_t i = 0; i < reader_->entries.size(); ++i) {
            auto const& e = reader_->entries[i];
            const uint32_t superblock = e.x / ryk::core::kSuperblockSize;
            if (keep(superblock, i))
                blocks[superblock].push_back({e.x, e.y, e.width, e.height, reader_->read_block(e), 0, superblock});
        }
        // Superblock 1 may arrive alone: the writer then writes it at finalize.
        if (!blocks[0].empty()) writer.write_superblock(0, std::move(blocks[0]));
        if (!blocks[1].empty()) writer.write_superblock(1, std::move(blocks[1]));
        writer.finalize();
        return path;
    }

    ScratchDir dir_;
    std::filesystem::path full_ = dir_ / "full.ryk";
    std::unique_ptr<ryk::container::RykReader> reader_;
};

TEST_F(PartialFile, MissingSuperblocksOrBlocksAreRejectedNotDecodedAsComplete) {
    ASSERT_GT(reader_->entries.size(), 4u);
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"second superblock missing", rewrite("no-sb1.ryk", [](uint32_t sb, std::size_t) { return sb == 0; })},
        {"first superblock missing", rewrite("no-sb0.ryk", [](uint32_t sb, std::size_t) { return sb == 1; })},
        {"first block missing", rewrite("no-first.ryk", [](uint32_t, std::size_t i) { return i != 0; })},
        {"last block missing", rewrite("no-last.ryk", [&](uint32_t, std::size_t i) {
             return i + 1 != reader_->entries.size(); })},
    };
    const std::string out = (dir_ / "out.tif").string();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NO_THROW(ryk::container::RykReader reader(c.path));  // well formed as a container
        EXPECT_EQ(error_of([&] { ryk::api::decode_file(c.path, out, {}); }).rfind("Corrupt RYK: ", 0), 0u);
        EXPECT_FALSE(std::filesystem::exists(out));
        // A whole-grid region given explicitly takes the decoder's own checks.
        ryk::api::DecodeOptions region;
        region.width = 700;
        region.height = 90;
        EXPECT_EQ(error_of([&] { ryk::api::decode_file(c.path, out, region); }).rfind("Corrupt RYK: ", 0), 0u);
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_EQ(error_of([&] { ryk::api::verify_file(c.path, (dir_ / "in.tif").string()); }).rfind("Corrupt RYK: ", 0),
                  0u);
    }
    // The surviving superblock of a file missing the other still decodes as a region.
    ryk::api::DecodeOptions left;
    left.width = 512;
    left.height = 90;
    EXPECT_EQ(ryk::api::decode_file(cases[0].path, out, left).width, 512u);
}

}  // namespace
