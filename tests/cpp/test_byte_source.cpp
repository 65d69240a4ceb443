// Reading a file through a byte source: opening costs the first 16 KiB and
// the index, a region's blocks come in one gathered call with adjacent blocks
// merged, and sources refuse ranges outside the file or a file that shrank.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/blocks.hpp"
#include "compact_support.hpp"
#include "ryk/api.hpp"
#include "ryk/byte_source.hpp"
#include "ryk/container.hpp"
#include "ryk/io.hpp"
#include "test_support.hpp"

namespace ryk::test {
namespace {

/// Memory that says it is remote and records every call it gets.
class CountingSource final : public ByteSource {
public:
    explicit CountingSource(std::vector<uint8_t> bytes) : inner_(memory_source(std::move(bytes), "mem://x")) {}
    uint64_t size() const override { return inner_->size(); }
    std::string const& name() const override { return inner_->name(); }
    // The bytes are in memory, but the source claims to be remote, and the region test expects
    // blocks to be fetched from such a source by a gathered call.
    bool remote() const override { return true; }
    void read(uint64_t offset, std::span<uint8_t> out) const override {
        {
            // The lock covers just the record and is released before the read, so concurrent reads
            // from decoding threads are not forced into a queue.
            std::lock_guard lock(mutex_);
            reads.push_back({offset, out.size()});
        }
        inner_->read(offset, out);
    }
    void read_ranges(std::span<const ByteRange> ranges, std::span<const std::span<uint8_t>> outs) const override {
        {
            std::lock_guard lock(mutex_);
            // One call becomes one entry holding all its ranges, so gathered.size() counts calls
            // and gathered[i].size() counts the ranges left after merging.
            gathered.emplace_back(ranges.begin(), ranges.end());
        }
        // Reading through inner_ and not through this object's own read() keeps these bytes out of
        // reads. The region test relies on that when it expects reads to be empty.
        for (std::size_t i = 0; i < ranges.size(); ++i) inner_->read(ranges[i].offset, outs[i]);
    }

    // Mutable because the read methods are const. The tests look at both lists without the lock,
    // so they must do so only after the calls under test have returned.
    mutable std::vector<ByteRange> reads;
    mutable std::vector<std::vector<ByteRange>> gathered;

private:
    std::shared_ptr<const ByteSource> inner_;
    mutable std::mutex mutex_;
};

TEST(ByteSource, FileAndMemorySourcesRefuseRangesOutsideTheFile) {
    ScratchDir dir;
    const auto path = (dir / "ten.bin").string();
    // The temporary stream is closed at the end of this statement, so all ten bytes are in the
    // file before it is opened as a source.
    std::ofstream(path, std::ios::binary) << "0123456789";
    const auto file = open_file_source(path);
    const auto memory = memory_source({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}, "ten");
    for (const auto& source : {file, memory}) {
        SCOPED_TRACE(source->name());
        ASSERT_EQ(source->size(), 10u);
        std::vector<uint8_t> out(4);
        // Offset 6 plus 4 bytes ends exactly at the size of 10, the last range allowed; offset 7
        // would end at 11 and must fail.
        source->read(6, out);
        EXPECT_EQ(std::string(out.begin(), out.end()), "6789");
        EXPECT_EQ(error_of([&] { source->read(7, out); }),
                  "Failed to read file: " + source->name() + " (4 bytes at offset 7)");
        // The largest offset plus 4 wraps round to 3 in 64 bits, so a check that simply added the
        // two and compared with the size would accept it.
        EXPECT_EQ(error_of([&] { source->read(~uint64_t{0}, out); }),
                  "Failed to read file: " + source->name() + " (4 bytes at offset 18446744073709551615)");
    }
    EXPECT_EQ(error_of([&] { open_file_source((dir / "missing").string()); }),
              "Failed to open file for reading: " + (dir / "missing").string());
    // On POSIX systems a directory can be opened read-only, so a successful open alone does not
    // show that the path is a file.
    EXPECT_EQ(error_of([&] { open_file_source(dir.path().string()); }),
              "Failed to open file for reading: " + dir.path().string());

    // A file that shrinks after opening fails the read instead of yielding stale or missing bytes.
    std::filesystem::resize_file(path, 5);
    std::vector<uint8_t> out(4);
    // Bytes 4 to 7 were inside the file when it was opened, but only byte 4 is left. The message
    // therefore differs from the one for a range outside the file.
    EXPECT_EQ(error_of([&] { file->read(4, out); }),
              "Failed to read file: " + path + " (4 bytes at offset 4): the file ends early");
}

TEST(ByteSource, OpeningReadsTheHeadAndTheIndexOnly) {
    const std::vector<uint8_t> bytes = compact_file(hills(1300, 1100, 10.0, false), 1);
    auto source = std::make_shared<CountingSource>(bytes);
    container::RykReader reader(source);
    ASSERT_EQ(reader.entries.size(), 9u);  // 3 x 3 superblocks
    // Must be an ASSERT, because the checks below index both entries.
    ASSERT_EQ(source->reads.size(), 2u);
    EXPECT_EQ(source->reads[0].offset, 0u);
    // A file shorter than 16384 bytes is asked for just its own length, as a longer request would
    // be refused by the source.
    EXPECT_EQ(source->reads[0].size, std::min<uint64_t>(bytes.size(), 16384));
    EXPECT_EQ(source->reads[1].offset, reader.header.index_offset);
    EXPECT_EQ(source->reads[1].size, bytes.size() - reader.header.index_offset);  // the index and what follows it
    EXPECT_EQ(reader.extension.values.size(), reader.entries.size());
    EXPECT_TRUE(source->gathered.empty());
}

TEST(ByteSource, AHeaderLongerThanTheFirstReadIsReadAgainWhole) {
    terrain::IntGrid grid = hills(40, 30, 1.0, false);
    ScratchDir dir;
    const auto path = dir / "wkt.ryk";
    container::RykHeader header;
    header.context_model = 2;
    header.width = grid.width;
    header.height = grid.height;
    // A projection text of 20000 characters cannot fit in the first 16384 bytes, so the head read
    // at opening holds only part of the header.
    header.wkt_projection = std::string(20000, 'W');
    {
        // The inner scope ends the writer's life before read_bytes runs, so the test reads a
        // finished file.
        container::RykWriter writer(path.string(), header);
        ryk::api::detail::encode_blocks(grid, writer, coding::PipelineContext::make(1.0, 2, 0, false, 1));
        writer.finalize();
    }
    auto source = std::make_shared<CountingSource>(read_bytes(path));
    container::RykReader reader(source);
    EXPECT_EQ(reader.header.wkt_projection, header.wkt_projection);
    // One read more than in the usual opening: the short head comes first, then the header again
    // from offset 0, this time long enough to hold the whole text.
    ASSERT_EQ(source->reads.size(), 3u);
    EXPECT_EQ(source->reads[1].offset, 0u);
    EXPECT_GT(source->reads[1].size, 20000u);
}

TEST(ByteSource, ARegionFetchesItsBlocksInOneGatheredCallWithAdjacentBlocksMerged) {
    const terrain::IntGrid grid = hills(1300, 1100, 10.0, true);
    const std::vector<uint8_t> bytes = compact_file(grid, 1);
    auto source = std::make_shared<CountingSource>(bytes);
    container::RykReader reader(source);
    // Drops the reads made while opening, so that the later check for empty reads covers
    // decode_blocks alone.
    source->reads.clear();

    // Columns 1-2 of superblock rows 0-1: two runs of two blocks adjacent in the file.
    terrain::IntGrid out;
    out.width = 700;
    out.height = 700;
    out.values.resize(700 * 700);
    out.nodata_mask.resize(700 * 700);
    // The region spans x 520 to 1219 and y 100 to 799. With superblocks of 512 that is columns 1
    // to 2 and rows 0 to 1, hence four blocks.
    EXPECT_EQ(ryk::api::detail::decode_blocks(reader, out, 520, 100, 700, 700, 2), 4u);
    ASSERT_EQ(source->gathered.size(), 1u);
    const auto& ranges = source->gathered[0];
    ASSERT_EQ(ranges.size(), 2u);
    uint64_t expected = 0;
    // Selects the same four blocks from the index. Equal sums show that merging added no bytes of
    // other blocks and dropped none.
    for (auto const& e : reader.entries)
        if (e.x >= 512 && e.y < 1024) expected += e.size;
    EXPECT_EQ(ranges[0].size + ranges[1].size, expected);
    EXPECT_TRUE(source->reads.empty()) << "every block came from the gathered call";

    // The same region decoded from memory, where nothing is gathered.
    auto plain = container::RykReader::from_bytes(std::string(bytes.begin(), bytes.end()));
    terrain::IntGrid again = out;
    EXPECT_EQ(ryk::api::detail::decode_blocks(*plain, again, 520, 100, 700, 700, 1), 4u);
    EXPECT_EQ(again.values, out.values);
    EXPECT_EQ(again.nodata_mask, out.nodata_mask);
}

TEST(ByteSource, CorruptBlocksFetchedAheadAreStillCaughtByTheirChecksum) {
    std::vector<uint8_t> bytes = compact_file(hills(600, 300, 10.0, false), 1);
    {
        auto reader = container::RykReader::from_bytes(std::string(bytes.begin(), bytes.end()));
        // Flips a single bit in the data of the second block; a width of 600 gives two. CRC32
        // detects any single-bit change. The reader was built from a copy of the bytes, so
        // changing the vector does not disturb it.
        bytes[reader->entries[1].offset + 3] ^= 0x10;
    }
    // Opening still succeeds because the index is intact; the damage shows up only when the block
    // is decoded.
    container::RykReader reader(std::make_shared<CountingSource>(bytes));
    terrain::IntGrid out;
    out.width = 600;
    out.height = 300;
    out.values.resize(600 * 300);
    out.nodata_mask.resize(600 * 300);
    EXPECT_EQ(error_of([&] { ryk::api::detail::decode_blocks(reader, out, 0, 0, 600, 300, 1); }),
              "Corrupt RYK: block CRC32 mismatch");
}

TEST(ByteSource, UrlsMapToGdalVirtualFileSystems) {
    // Web addresses keep their scheme behind /vsicurl/, whereas s3, gs and az lose it and get
    // their own prefix. Paths that already start with /vsi and local paths pass through unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"https://example.com/a.ryk", "/vsicurl/https://example.com/a.ryk"},
        {"http://127.0.0.1:8000/a.ryk", "/vsicurl/http://127.0.0.1:8000/a.ryk"},
        {"s3://bucket/key/a.ryk", "/vsis3/bucket/key/a.ryk"},
        {"gs://bucket/a.ryk", "/vsigs/bucket/a.ryk"},
        {"az://container/a.ryk", "/vsiaz/container/a.ryk"},
        {"/vsicurl/http://x/a.ryk", "/vsicurl/http://x/a.ryk"},
        {"relative/a.ryk", "relative/a.ryk"},
        {"file.ryk", "file.ryk"},
    };
    for (auto const& [in, out] : cases) EXPECT_EQ(io::gdal_path(in), out) << in;
}

TEST(ByteSource, VsiPathsReadThroughGdal) {
    const std::vector<uint8_t> bytes = compact_file(hills(600, 300, 10.0, false), 1);
    ScratchDir dir;
    const auto path = dir / "a.ryk";
    write_bytes(path, bytes);
    const auto local = api::decode_grid(path.string(), {});
    // /vsisubfile/ takes offset_size,path. Starting at 0 with the full length, it exposes the same
    // bytes as the local file but sends each read through GDAL.
    const auto through_gdal = api::decode_grid("/vsisubfile/0_" + std::to_string(bytes.size()) + "," + path.string(), {});
    EXPECT_EQ(through_gdal.values, local.values);
    // rfind with position 0 returns 0 only if the message starts with this text. The rest is left
    // open, because the reason for the failed connection can vary between systems.
    EXPECT_EQ(error_of([&] { io::open_reader("/vsicurl/http://127.0.0.1:9/none.ryk"); })
                  .rfind("Failed to open file for reading: /vsicurl/http://127.0.0.1:9/none.ryk", 0),
              0u);
}

}  // namespace
}  // namespace ryk::test
