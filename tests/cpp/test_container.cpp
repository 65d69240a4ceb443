// The .ryk container: header and index layouts, the writer's ordering and
// error reporting, and the reader's checks on damaged files.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ryk/api.hpp"
#include "coding/coding.hpp"
#include "ryk/container.hpp"
#include "ryk/models.hpp"
#include "test_support.hpp"

using namespace ryk::container;
using ryk::test::error_of;
using ryk::test::read_bytes;
using ryk::test::ScratchDir;
using ryk::test::write_bytes;

namespace {

std::string to_bytes(const RykHeader& h) {
    std::ostringstream out(std::ios::binary);
    h.write(out);
    return out.str();
}

// The paired fields differ (rotations 0.25 and -0.125, sizes 1201 and 643), so swapping two of
// them in the layout fails a test. The index offset needs more than 32 bits, and the four-byte WKT
// shifts the fields behind it by 4.
RykHeader sample_header() {
    RykHeader h;
    h.flags = kFlagHasNodata;
    h.pipeline_id = 0;
    h.context_model = 1;
    h.nodata_value = -32768.0;
    h.transform = {500000.5, 30.0, 0.25, 4100000.0, -0.125, -30.0};
    h.wkt_projection = "WKT!";
    h.width = 1201;
    h.height = 643;
    h.precision = 0.01;
    h.index_offset = 0x1'0000'0001ULL;
    return h;
}

// Tests recognise a block by its x; y and the size are the same for each. The data need not be a
// decodable 64 x 32 block, because the container stores and checks it as plain bytes.
RykWriter::PendingBlock block(uint32_t x, std::vector<uint8_t> data) {
    RykWriter::PendingBlock b;
    b.x = x;
    b.y = 7;
    b.width = 64;
    b.height = 32;
    b.data = std::move(data);
    return b;
}

}  // namespace

// 0xCBF43926 is the published check value of the common CRC-32 for these nine digits. The empty
// input gives 0, which is also the checksum that a block without data carries in the index.
TEST(Crc32, StandardCheckValues) {
    const std::string digits = "123456789";
    EXPECT_EQ(compute_crc32({reinterpret_cast<const uint8_t*>(digits.data()), digits.size()}), 0xCBF43926u);
    EXPECT_EQ(compute_crc32({}), 0u);
}

// The disk size is 85 fixed bytes, plus the WKT's length, plus 8 for the NoData value when its
// flag is set: 85 + 4 + 8 = 97. These offsets are the file format, so a change here makes existing
// files unreadable.
TEST(Header, DiskLayoutAndOffsets) {
    RykHeader h = sample_header();
    const std::string bytes = to_bytes(h);
    ASSERT_EQ(bytes.size(), 93u + 4);
    EXPECT_EQ(bytes.size(), h.disk_size());
    EXPECT_EQ(bytes.substr(0, 4), std::string("RYK\0", 4));
    EXPECT_EQ(static_cast<uint8_t>(bytes[4]), 0x02);  // flags, little-endian
    // memcpy takes the bytes out because a double at offset 7 is misaligned, and reading it
    // through a cast pointer would be undefined behaviour.
    double origin_x;
    std::memcpy(&origin_x, bytes.data() + 7, 8);  // the transform starts at the odd offset 7
    EXPECT_EQ(origin_x, 500000.5);
    EXPECT_EQ(bytes.substr(59, 4), "WKT!");
    // The width follows the WKT text, so its offset depends on the text's length: 59 + 4 = 63. The
    // context model's 79 is likewise 75 + 4.
    uint32_t width;
    std::memcpy(&width, bytes.data() + 63, 4);
    EXPECT_EQ(width, 1201u);
    uint16_t context_model;
    std::memcpy(&context_model, bytes.data() + 79, 2);
    EXPECT_EQ(context_model, 1);

    // With the flag cleared the NoData value is not written, although nodata_value still holds
    // -32768. Both optional parts are now gone, which leaves the 85 fixed bytes.
    h.flags = 0;
    h.wkt_projection.clear();
    EXPECT_EQ(to_bytes(h).size(), 85u);
}

TEST(Header, RoundTripKeepsEveryField) {
    for (bool with_nodata : {true, false}) {
        RykHeader h = sample_header();
        // Replaces the NoData flag but leaves nodata_value set. The value is then not written, so
        // the header read back keeps its default of 0.0.
        if (!with_nodata) h.flags = kFlagQuadtreeDisabled;
        h.pipeline_id = 7;  // not range-checked by the header itself
        std::istringstream in(to_bytes(h), std::ios::binary);
        RykHeader r;
        r.read(in);
        EXPECT_EQ(r.flags, h.flags);
        EXPECT_EQ(r.pipeline_id, 7);
        EXPECT_EQ(r.context_model, 1);
        EXPECT_EQ(r.nodata_value, with_nodata ? -32768.0 : 0.0);
        EXPECT_EQ(r.transform.rotation_x, 0.25);
        EXPECT_EQ(r.transform.rotation_y, -0.125);
        EXPECT_EQ(r.transform.pixel_height, -30.0);
        EXPECT_EQ(r.wkt_projection, "WKT!");
        EXPECT_EQ(r.width, 1201u);
        EXPECT_EQ(r.height, 643u);
        EXPECT_EQ(r.precision, 0.01);
        EXPECT_EQ(r.index_offset, 0x1'0000'0001ULL);
    }
}

TEST(Header, ReadErrors) {
    const std::string good = to_bytes(sample_header());
    // Takes the bytes by value, so that each case can be moved into its own stream while the table
    // keeps its copy.
    auto read = [](std::string bytes) {
        std::istringstream in(std::move(bytes), std::ios::binary);
        RykHeader h;
        h.read(in);
    };
    std::string bad_magic = good;
    bad_magic[2] = 0x4A;
    std::string context2 = good;
    context2[79] = 3;  // 0 simple, 1 extended, 2 compact: 3 is the first unknown model
    // The WKT length field sits at offset 55. Here it claims 0x7FFFFFFF bytes, about 2 GiB, while
    // only three follow, and the reader must report a failed read.
    std::string huge_wkt = good.substr(0, 55) + std::string("\xff\xff\xff\x7f", 4) + "abc";

    // The cuts follow from the offsets with a four-byte WKT. 80 bytes leave one of the context
    // model's two bytes, so the short read is reported although that byte already holds the
    // unknown model 3. 88 bytes leave seven of the index offset's eight, and 93 leave four of the
    // NoData value's eight. The message for the NoData value differs from that of the fixed
    // fields.
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"three bytes", good.substr(0, 3), "Corrupt RYK: failed to read magic"},
        {"wrong magic", bad_magic, "Invalid RYK magic signature"},
        {"context model 3", context2, "Corrupt RYK: invalid context model 3"},
        {"cut inside the context model", context2.substr(0, 80), "Corrupt RYK: failed to read header"},
        {"cut after the WKT", good.substr(0, 63), "Corrupt RYK: failed to read header"},
        {"cut inside index offset", good.substr(0, 88), "Corrupt RYK: failed to read header"},
        {"missing nodata bytes", good.substr(0, 89 + 4), "Corrupt RYK: failed to read nodata value"},
        {"WKT longer than the file", huge_wkt, "Corrupt RYK: failed to read header"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { read(c.bytes); }), c.message) << c.name;
}

TEST(IndexEntry, RoundTripAbove4GiB) {
    // The offset and the size both need more than 32 bits, so a field narrowed to uint32 would
    // come back changed.
    BlockIndexEntry e{1, 2, 3, 4, 0x1234'5678'9ABCULL, 0x2'0000'0000ULL, 0xDEADBEEF};
    std::ostringstream out(std::ios::binary);
    e.write(out);
    ASSERT_EQ(out.str().size(), kIndexEntryBytes);
    std::istringstream in(out.str(), std::ios::binary);
    BlockIndexEntry r;
    r.read(in);
    EXPECT_EQ(r, e);
    // 35 bytes are too few for an entry, so the read must fail rather than return a partly filled
    // one.
    std::istringstream short_in(out.str().substr(0, 35), std::ios::binary);
    EXPECT_EQ(error_of([&] { r.read(short_in); }), "Corrupt RYK: failed to read block index entry");
}

TEST(Writer, SuperblocksAreLaidOutInIndexOrder) {
    ScratchDir dir;
    const auto path = (dir / "order.ryk").string();
    RykHeader h = sample_header();
    h.index_offset = 0;
    // Taken before the writer runs: the first block starts directly behind the header.
    const uint64_t head = h.disk_size();
    {
        RykWriter w(path, h);
        // Superblocks may arrive in any order, but their blocks reach the file and the index in
        // the order of the superblock numbers. One that comes early is held until all lower
        // numbers have arrived.
        w.write_superblock(2, {block(2, {0x22, 0x22, 0x22})});
        EXPECT_TRUE(w.entries().empty());  // 2 waits for 0 and 1
        w.write_superblock(0, {block(0, {0x00}), block(1, {0x01, 0x01})});
        // Both entries belong to superblock 0. Superblock 2 is still held, because 1 is missing.
        EXPECT_EQ(w.entries().size(), 2u);
        w.write_superblock(1, {});  // an empty superblock still lets 2 through
        EXPECT_EQ(w.entries().size(), 3u);
        w.finalize();
        w.finalize();  // no-op
        // Once the index is written no superblock may follow, so even an empty one is refused.
        EXPECT_EQ(error_of([&] { w.write_superblock(3, {}); }), "Cannot write to finalized RYK file");
    }
    RykReader r(path);
    ASSERT_EQ(r.entries.size(), 3u);
    const uint32_t expected_x[] = {0, 1, 2};
    uint64_t offset = head;
    // The blocks lie without gaps in index order. Behind the 97-byte header they start at 97, 98
    // and 100, with sizes 1, 2 and 3.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.entries[i].x, expected_x[i]);
        EXPECT_EQ(r.entries[i].offset, offset);
        offset += r.entries[i].size;
    }
    // The writer was given an index offset of 0 and filled in the real one, here 103. The index
    // there is a four-byte count followed by the entries.
    EXPECT_EQ(r.header.index_offset, offset);
    EXPECT_EQ(r.file_size(), offset + 4 + kIndexEntryBytes * 3);
    EXPECT_EQ(r.read_block(r.entries[2]), (std::vector<uint8_t>{0x22, 0x22, 0x22}));
    EXPECT_EQ(r.header.wkt_projection, "WKT!");
}

TEST(Writer, MissingSuperblockIsSkippedAndUnfinalizedWriterFinalizes) {
    ScratchDir dir;
    const auto path = (dir / "gap.ryk").string();
    {
        // Superblock 1 never comes, so 2 is still held when the writer goes out of scope. The
        // destructor has to finalize the file and write the held block too, still behind
        // superblock 0, without an entry for the gap.
        RykWriter w(path, RykHeader{});
        w.write_superblock(2, {block(2, {9})});
        w.write_superblock(0, {block(0, {8})});
    }  // destroyed without finalize
    RykReader r(path);
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].x, 0u);
    EXPECT_EQ(r.entries[1].x, 2u);
}

TEST(Writer, EmptyFileHasHeaderAndEmptyIndex) {
    ScratchDir dir;
    const auto path = (dir / "empty.ryk").string();
    RykWriter(path, RykHeader{}).finalize();
    const auto info = ryk::api::info_file(path);
    EXPECT_EQ(info.block_count, 0u);
    EXPECT_EQ(info.total_payload_bytes, 0u);
    // With no blocks the index starts directly behind the 85-byte header. It consists of its
    // four-byte count alone, which makes a file of 89 bytes.
    EXPECT_EQ(info.header.index_offset, 85u);
    EXPECT_EQ(read_bytes(path).size(), 89u);
}

TEST(Writer, ReportsFailureToWrite) {
    EXPECT_EQ(error_of([] { RykWriter("/nonexistent-dir/x.ryk", RykHeader{}); }),
              "Failed to open file for writing: /nonexistent-dir/x.ryk");
    // On Linux /dev/full can be opened, but writes to it fail as on a full disk. Other systems may
    // lack it, so the test is skipped there.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "/dev/full not available";
    RykWriter w("/dev/full", RykHeader{});
    // The write itself is not expected to throw here: the error has to surface at finalize. A
    // writer that dropped it would leave a cut file that looks finished.
    w.write_superblock(0, {block(0, std::vector<uint8_t>(1 << 20, 1))});
    EXPECT_EQ(error_of([&] { w.finalize(); }), "Failed to write file: /dev/full");
}

TEST(Writer, ConcurrentSuperblocksMatchSerialFile) {
    ScratchDir dir;
    auto make = [&](const std::string& name, bool threaded) {
        const auto path = (dir / name).string();
        RykWriter w(path, RykHeader{});
        auto deliver = [&](uint32_t i) {
            // The length and the content both depend on the number, so a misplaced block changes
            // the file: superblock 7 holds three bytes of 7.
            w.write_superblock(i, {block(i, std::vector<uint8_t>(i % 5 + 1, static_cast<uint8_t>(i)))});
        };
        if (threaded) {
            std::vector<std::thread> threads;
            for (uint32_t t = 0; t < 4; ++t)
                threads.emplace_back([&, t] {
                    // Each thread takes every fourth number, highest first, so that many
                    // superblocks must be held. The loop ends by unsigned wraparound: after 3, i
                    // becomes 4294967295, which is no longer below 40.
                    for (uint32_t i = 39 - t; i < 40; i -= 4) deliver(i);
                });
            for (auto& th : threads) th.join();
        } else {
            for (uint32_t i = 0; i < 40; ++i) deliver(i);
        }
        // Called only after the threads have joined, as no superblock may arrive once the file is
        // finalized.
        w.finalize();
        return read_bytes(path);
    };
    EXPECT_EQ(make("serial.ryk", false), make("threaded.ryk", true));
}

namespace {

// A finalized file with three blocks, for the reader's checks.
std::vector<uint8_t> three_block_file(const ScratchDir& dir) {
    // The file stays in `dir` under this name, and Reader.BlockChecks opens it again. The writer
    // still exists when the bytes are read back, so finalize alone must have put everything on
    // disk.
    const auto path = (dir / "three.ryk").string();
    RykWriter w(path, RykHeader{});
    w.write_superblock(0, {block(0, {1, 2, 3}), block(64, {4, 5}), block(128, {})});
    w.finalize();
    return read_bytes(path);
}

void put_u64(std::vector<uint8_t>& bytes, std::size_t at, uint64_t v) {
    // Writes the low byte first by shifting, so the result is little-endian on any host.
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

TEST(Reader, RejectsDamagedFiles) {
    ScratchDir dir;
    const auto good = three_block_file(dir);  // header 85, blocks 5 bytes, index at 90
    // The last eight of the 85 header bytes. It is 77 here because this file has neither a WKT nor
    // a NoData value.
    constexpr std::size_t kIndexOffsetField = 77;
    const uint64_t index_offset = 90;
    ASSERT_EQ(good.size(), index_offset + 4 + 3 * kIndexEntryBytes);

    auto with_index_offset = [&](uint64_t v) {
        auto b = good;
        put_u64(b, kIndexOffsetField, v);
        return b;
    };
    // The count still says three entries, but the last one lacks a byte.
    auto one_byte_short = good;
    one_byte_short.resize(one_byte_short.size() - 1);
    // Points two bytes before the end of the file, which leaves half of the four-byte count.
    auto no_count = with_index_offset(good.size() - 2);

    // An offset of 0 means that finalize never ran, and it has its own message. An offset equal to
    // the file size is already outside, and the largest uint64 must be refused without a sum that
    // wraps around.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string message;
    } cases[] = {
        {"never finalized", with_index_offset(0), "Invalid RYK file: No index offset"},
        {"index offset at the end", with_index_offset(good.size()), "Corrupt RYK: index offset lies outside the file"},
        {"index offset far beyond", with_index_offset(~0ULL), "Corrupt RYK: index offset lies outside the file"},
        {"count cut short", no_count, "Corrupt RYK: failed to read index entry count"},
        {"index one byte too long", one_byte_short, "Corrupt RYK: index exceeds file size"},
    };
    for (const auto& c : cases) {
        const auto path = (dir / "bad.ryk").string();
        write_bytes(path, c.bytes);
        EXPECT_EQ(error_of([&] { RykReader r(path); }), c.message) << c.name;
    }
    EXPECT_EQ(error_of([&] { RykReader r((dir / "missing.ryk").string()); }),
              "Failed to open file for reading: " + (dir / "missing.ryk").string());
}

TEST(Reader, BlockChecks) {
    ScratchDir dir;
    auto bytes = three_block_file(dir);
    const auto path = (dir / "three.ryk").string();
    RykReader r(path);
    ASSERT_EQ(r.entries.size(), 3u);
    EXPECT_TRUE(r.read_block(r.entries[2]).empty());  // size 0, CRC 0

    BlockIndexEntry e = r.entries[0];
    // The last three bytes belong to the index, not to block 0. They pass the range check, so the
    // checksum is what refuses them; one byte further the range check does.
    e.offset = r.file_size() - e.size;  // ends exactly at the end of the file: readable
    EXPECT_EQ(error_of([&] { r.read_block(e); }), "Corrupt RYK: block CRC32 mismatch");
    e.offset += 1;
    EXPECT_EQ(error_of([&] { r.read_block(e); }), "Corrupt RYK: block region lies outside the file");
    e.offset = 1;
    // 1 + (2^64 - 1) is 0 in uint64, so a check that simply compared offset + size with the file
    // size would let this pass.
    e.size = ~0ULL;  // offset + size wraps around
    EXPECT_EQ(error_of([&] { r.read_block(e); }), "Corrupt RYK: block region lies outside the file");

    // A flipped bit damages its own block only.
    bytes[85 + 3] ^= 0x10;  // second block's first byte
    write_bytes(path, bytes);
    // A new reader, because the file has been rewritten. Opening it succeeds: the checksums are
    // compared when a block is read, not when the index is loaded.
    RykReader damaged(path);
    EXPECT_EQ(damaged.read_block(damaged.entries[0]), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(error_of([&] { damaged.read_block(damaged.entries[1]); }), "Corrupt RYK: block CRC32 mismatch");
    // Reads the intact block again to show that a failed read leaves the reader usable.
    EXPECT_EQ(damaged.read_block(damaged.entries[0]), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(Reader, ConcurrentBlockReads) {
    ScratchDir dir;
    const auto path = (dir / "many.ryk").string();
    {
        RykWriter w(path, RykHeader{});
        std::vector<RykWriter::PendingBlock> blocks;
        for (uint32_t i = 0; i < 64; ++i) blocks.push_back(block(i, std::vector<uint8_t>(100 + i, static_cast<uint8_t>(i))));
        // There is no finalize call: the writer's destructor completes the file at the end of this
        // scope, before the reader opens it.
        w.write_superblock(0, std::move(blocks));
    }
    RykReader r(path);
    std::vector<std::thread> threads;
    // Atomic, since several threads may count a mismatch at the same moment.
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread reuses its own buffer while all of them share one reader. Thread 0 reads
            // blocks of 100 to 160 bytes and then starts again at 100, so read_block has to shrink
            // the buffer as well as grow it.
            std::vector<uint8_t> out;
            for (int round = 0; round < 20; ++round)
                for (std::size_t i = t; i < r.entries.size(); i += 4) {
                    r.read_block(r.entries[i], out);
                    if (out != std::vector<uint8_t>(100 + i, static_cast<uint8_t>(i))) ++bad;
                }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(Api, OptionCheckAndCodingParameters) {
    using ryk::api::validate_precision;
    // NaN compares false with everything, so a check written as p <= 0 would let it through. Both
    // pipelines must give this message, so the wavelet's own limit may not be tested first.
    for (double p : {0.0, -1.0, std::nan("")})
        for (int pipeline : {0, 1}) {
            try {
                validate_precision(pipeline, p);
                // Reached only when nothing was thrown. An exception of another type is not caught
                // here and fails the test as well.
                ADD_FAILURE() << p;
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "precision must be > 0");
            }
        }
    try {
        validate_precision(1, 0.5);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "wavelet pipeline requires precision >= 1.0");
    }
    // The wavelet limit is inclusive, and the predictor accepts precisions below 1.
    EXPECT_NO_THROW(validate_precision(1, 1.0));
    EXPECT_NO_THROW(validate_precision(0, 0.5));

    // Below precision 1 the scale is 1 / precision rounded to the nearest integer: 0.4 gives 2.5
    // and so 3, 0.3 gives 3.33 and so 3. From 1 upward it stays 1. For 1e-12 the quotient does not
    // fit in int32, and the scale is 0.
    struct Case {
        double precision;
        bool fractional;
        int32_t scale;
    } cases[] = {{1.0, false, 1}, {2.5, false, 1}, {0.5, true, 2}, {0.4, true, 3}, {0.3, true, 3},
                 {0.1, true, 10}, {0.999, true, 1}, {1e-12, true, 0}};
    for (const auto& c : cases) {
        const auto params = ryk::coding::CodingParameters::make(c.precision, 1, 0, true, 3);
        EXPECT_EQ(params.fractional_precision, c.fractional) << c.precision;
        EXPECT_EQ(params.scale, c.scale) << c.precision;
        EXPECT_EQ(params.context_model, 1);
        EXPECT_TRUE(params.disable_quadtree);
        EXPECT_EQ(params.num_threads, 3u);
    }
    EXPECT_STREQ(ryk::api::version(), "0.3.0");
}

TEST(ModelNames, EveryNameParsesBackToItsIdAndOthersAreRefused) {
    // Runs over the name table itself, so a name added there is tested without a change here. The
    // position in the table is the id.
    for (uint16_t id = 0; id < ryk::kContextModelNames.size(); ++id) {
        const std::string name = ryk::context_model_name(id);
        EXPECT_EQ(ryk::find_context_model(name), static_cast<ryk::ContextModel>(id)) << name;
    }
    for (uint8_t id = 0; id < ryk::kPipelineNames.size(); ++id) {
        const std::string name = ryk::pipeline_name(id);
        EXPECT_EQ(ryk::find_pipeline(name), static_cast<ryk::Pipeline>(id)) << name;
    }
    // An id without a name is shown as its number, so a file with an unknown id can still be
    // described.
    EXPECT_EQ(ryk::context_model_name(7), "7");
    EXPECT_EQ(ryk::pipeline_name(9), "9");
    // Names are case-sensitive unless the second argument is true. Even then the whole name must
    // match, so "wavelets" is not taken for the wavelet pipeline.
    EXPECT_EQ(ryk::find_context_model("Compact"), std::nullopt);
    EXPECT_EQ(ryk::find_context_model("Compact", true), ryk::ContextModel::compact);
    EXPECT_EQ(ryk::find_pipeline("wavelets", true), std::nullopt);
    EXPECT_EQ(ryk::find_context_model(""), std::nullopt);
    EXPECT_EQ(ryk::default_context_model(ryk::Pipeline::predictor), ryk::ContextModel::compact);
    EXPECT_EQ(ryk::default_context_model(ryk::Pipeline::wavelet), ryk::ContextModel::simple);
}
