// Hostile headers and indexes: sizes, counts and block extents that a file
// merely claims must be rejected as corrupt before anything that large is
// allocated. This executable counts the largest single allocation request
// through a replaced operator new to prove it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/blocks.hpp"
#include "ryk/api.hpp"
#include "coding/coding.hpp"
#include "ryk/container.hpp"
#include "test_support.hpp"

namespace {

// Being a function-local static, the counter is initialised on first use, so it is ready even when
// operator new runs during static initialisation, before main. Each test zeroes it just before the
// calls it measures and reads it right after them.
std::atomic<std::size_t>& largest_request() {
    static std::atomic<std::size_t> largest{0};
    return largest;
}

// Raises the stored maximum to size without a lock. A failed exchange reloads seen with the
// current value, so the loop ends once the stored value is at least size: with 100 stored and a
// request of 300, another thread storing 500 first leaves 500 in place.
void note_request(std::size_t size) {
    std::size_t seen = largest_request().load(std::memory_order_relaxed);
    while (size > seen && !largest_request().compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

}  // namespace

// Replaces the global operator new for the whole executable. The request is noted before malloc
// runs, so one that fails is counted too. A size of 0 becomes 1 because malloc(0) may return null,
// which would look like a failure.
void* operator new(std::size_t size) {
    note_request(size);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    note_request(size);
    return std::malloc(size == 0 ? 1 : size);
}
// The replaced new takes its memory from malloc, so delete must give it back there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using ryk::test::ScratchDir;

// Offsets in a file with an empty WKT and no NoData value (85-byte header).
constexpr std::size_t kWktLength = 55, kWidth = 59, kHeight = 63, kIndexOffset = 77;
// Offsets inside the index: the count at index_offset, then entries from index_offset + 4.
constexpr std::size_t kCount = 0, kEntryWidth = 8, kEntryHeight = 12, kEntryOffset = 16, kEntrySize = 24;

/// Real decoders allocate at most a few superblock-sized buffers.
constexpr std::size_t kAllocationBound = std::size_t{16} << 20;

// Writes value in little-endian order: uint32_t 65536 becomes the bytes 00 00 01 00. Widening to
// 64 bits keeps every shift defined, and at() throws rather than write past the end.
template <typename T>
void poke(std::vector<uint8_t>& bytes, std::size_t at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes.at(at + i) = static_cast<uint8_t>(uint64_t{value} >> (8 * i));
}

// Reads back what poke writes for a uint64_t. Each byte is widened before the shift, since a shift
// by up to 56 bits would overflow an int.
uint64_t peek64(std::vector<uint8_t> const& bytes, std::size_t at) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= uint64_t{bytes.at(at + i)} << (8 * i);
    return v;
}

/// A valid 24 x 20 file of one block, written by the real encoder.
std::vector<uint8_t> small_file(ScratchDir const& dir) {
    ryk::terrain::IntGrid grid;
    grid.width = 24;
    grid.height = 20;
    // The value is 3 * column + row: i = 25 is column 1, row 1 and gives 4.
    for (uint32_t i = 0; i < 24 * 20; ++i) grid.values.push_back(static_cast<int32_t>(i % 24 * 3 + i / 24));
    grid.nodata_mask.assign(grid.values.size(), 0);
    ryk::container::RykHeader header;
    header.width = 24;
    header.height = 20;
    const auto path = dir / "small.ryk";
    {
        // The inner scope ends the writer's life before the file is read back.
        ryk::container::RykWriter writer(path.string(), header);
        ryk::api::detail::encode_blocks(grid, writer, ryk::coding::PipelineContext::make(1.0, 0, 0, false, 1));
        writer.finalize();
    }
    return ryk::test::read_bytes(path);
}

enum class Operation { Info, DecodeWhole, DecodeRegion, DecodeFarPixel, VerifyAgainst };

struct Case {
    const char* name;
    // index is the absolute byte offset of the block index. Patches of header fields ignore it;
    // patches of the entry add 4 to step over the count.
    std::function<void(std::vector<uint8_t>&, std::size_t index)> patch;
    Operation operation;
    const char* message_start;
};

TEST(HostileFiles, ClaimedSizesAreRejectedBeforeTheyAreAllocated) {
    const Case cases[] = {
        {"WKT of 4 GiB", [](auto& b, std::size_t) { poke(b, kWktLength, uint32_t{0xFFFFFFFF}); }, Operation::Info,
         "Corrupt RYK: failed to read header"},
        {"index of 2^32 - 1 entries", [](auto& b, std::size_t ix) { poke(b, ix + kCount, uint32_t{0xFFFFFFFF}); },
         Operation::Info, "Corrupt RYK: index exceeds file size"},
        {"grid of 2^32 pixels", [](auto& b, std::size_t) {
             // 65536 * 65536 is 2^32, which a 32-bit product would turn into 0 pixels.
             poke(b, kWidth, uint32_t{65536});
             poke(b, kHeight, uint32_t{65536});
         }, Operation::DecodeWhole, "Corrupt RYK: block index covers"},
        {"grid of 3.6 Gpx, whole decode", [](auto& b, std::size_t) {
             // 3.6e9 still fits an unsigned 32-bit count, so this size is refused without any
             // wrap; as doubles the grid would take 28.8 GB.
             poke(b, kWidth, uint32_t{60000});
             poke(b, kHeight, uint32_t{60000});
         }, Operation::DecodeWhole, "Corrupt RYK: block index covers"},
        {"grid of 3.6 Gpx, verify", [](auto& b, std::size_t) {
             poke(b, kWidth, uint32_t{60000});
             poke(b, kHeight, uint32_t{60000});
         }, Operation::VerifyAgainst, "Corrupt RYK: block index covers"},
        {"grid of 2^31 - 1 columns, one far pixel", [](auto& b, std::size_t) {
             // The far pixel requested below, column 0x7FFFFFFE, is the last column of this
             // claimed grid, so the region itself is in range and the failure has to come from the
             // absent block.
             poke(b, kWidth, uint32_t{0x7FFFFFFF});
             poke(b, kHeight, uint32_t{0x7FFFFFFF});
         }, Operation::DecodeFarPixel, "Corrupt RYK: superblock at"},
        {"block claiming 4 GiB", [](auto& b, std::size_t ix) { poke(b, ix + 4 + kEntrySize, uint64_t{1} << 32); },
         Operation::DecodeWhole, "Corrupt RYK: block region lies outside the file"},
        {"block whose end wraps past 2^64", [](auto& b, std::size_t ix) {
             // The offset is 2^64 - 9, so adding the size 64 wraps to 55, an end that would seem
             // to lie inside the file.
             poke(b, ix + 4 + kEntryOffset, ~uint64_t{0} - 8);
             poke(b, ix + 4 + kEntrySize, uint64_t{64});
         }, Operation::DecodeRegion, "Corrupt RYK: block region lies outside the file"},
        {"block of 2^32 - 1 x 2^32 - 1 pixels, whole decode", [](auto& b, std::size_t ix) {
             // In 32 bits this product wraps to 1 pixel.
             poke(b, ix + 4 + kEntryWidth, uint32_t{0xFFFFFFFF});
             poke(b, ix + 4 + kEntryHeight, uint32_t{0xFFFFFFFF});
         }, Operation::DecodeWhole, "Corrupt RYK: block index covers"},
        {"block of 2^32 - 1 x 2^32 - 1 pixels, region", [](auto& b, std::size_t ix) {
             poke(b, ix + 4 + kEntryWidth, uint32_t{0xFFFFFFFF});
             poke(b, ix + 4 + kEntryHeight, uint32_t{0xFFFFFFFF});
         }, Operation::DecodeRegion, "Corrupt RYK: block at 0, 0 of 4294967295 x 4294967295 pixels"},
    };

    ScratchDir dir;
    const std::vector<uint8_t> original = small_file(dir);
    const std::size_t index = static_cast<std::size_t>(peek64(original, kIndexOffset));
    const std::string path = (dir / "hostile.ryk").string(), out = (dir / "out.tif").string();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case patches a fresh copy, so no damage carries over to the next one.
        std::vector<uint8_t> bytes = original;
        c.patch(bytes, index);
        ryk::test::write_bytes(path, bytes);

        // If nothing is thrown, this text stays and fails the prefix check below.
        std::string message = "(no error)";
        // Reset only after the hostile file is written, so the test's own buffers do not count.
        largest_request() = 0;
        try {
            switch (c.operation) {
                case Operation::Info: ryk::api::info_file(path); break;
                case Operation::DecodeWhole: ryk::api::decode_file(path, out, {}); break;
                case Operation::DecodeRegion: ryk::api::decode_file(path, out, {0, 0, 24, 20, 1}); break;
                case Operation::DecodeFarPixel: ryk::api::decode_file(path, out, {0x7FFFFFFE, 5, 1, 1, 1}); break;
                // The reference raster does not exist; the expected message shows that the corrupt
                // index is reported ahead of that.
                case Operation::VerifyAgainst: ryk::api::verify_file(path, (dir / "absent.tif").string()); break;
            }
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        // rfind with position 0 can match only at the start, so 0 means that the message begins
        // with the expected text.
        EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
        EXPECT_LT(largest_request().load(), kAllocationBound);
        // All cases share this output path, so a file left by one would also fail those after it.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// The unmodified file decodes, and its checksum verification touches only the
// block itself: the harness above does not reject sound files.
TEST(HostileFiles, TheSoundFileDecodesWithinTheSameBound) {
    ScratchDir dir;
    const std::string path = (dir / "sound.ryk").string();
    ryk::test::write_bytes(path, small_file(dir));
    // The counter is not reset again, so the bound covers the decode and the verification
    // together.
    largest_request() = 0;
    EXPECT_EQ(ryk::api::decode_file(path, (dir / "out.tif").string(), {}).blocks_decoded, 1u);
    EXPECT_TRUE(ryk::api::verify_file(path, "").passed);
    EXPECT_LT(largest_request().load(), kAllocationBound);
}

}  // namespace
