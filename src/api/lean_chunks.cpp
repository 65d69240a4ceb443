// Lean chunks: the compact blocks of a small grid without the container, for
// stores that keep the container's fields (precision, NoData value,
// georeferencing) in their own metadata, such as a Zarr array's. Layout (all
// little-endian): "RYKC", version u8 = 1, width u32, height u32, then for each
// 512 x 512 superblock in row-major order its block's size u32 and bytes.
// docs/cloud-layout.md, section 4, has the byte map.
#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/superblocks.hpp"
#include "api/codec_paths.hpp"
#include "ryk/api.hpp"
#include "compact/compact.hpp"
#include "ryk/terrain.hpp"

namespace ryk::api {
namespace {

constexpr std::array<uint8_t, 4> kMagic{'R', 'Y', 'K', 'C'};
constexpr uint8_t kVersion = 1;
// Magic, version, width and height make 13 bytes: the version sits at offset 4, the width at 5,
// the height at 9 and the first block size at 13.
constexpr std::size_t kHead = 4 + 1 + 4 + 4;

// Shifting writes the low byte first on any host: 512 becomes 0, 2, 0, 0.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads four bytes without a bounds check, so callers test the remaining length first. Each byte
// is widened before its shift, which keeps the top byte out of the sign bit of an int.
uint32_t get_u32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

[[noreturn]] void corrupt(std::string const& what) { throw std::runtime_error("Corrupt RYK: lean chunk " + what); }

}  // namespace

// Tests the signature only; a match says nothing about the version or the blocks. The size test
// keeps memcmp inside short or empty data.
bool is_lean_chunk(std::span<const uint8_t> data) {
    return data.size() >= kMagic.size() && std::memcmp(data.data(), kMagic.data(), kMagic.size()) == 0;
}

// Precision is checked but not stored, so the caller must keep it to turn the decoded integers
// into elevations. The count of non-finite samples is not passed on. Masked pixels need no fill
// first, because the compact model codes no value under the mask.
std::vector<uint8_t> encode_lean_chunk(TerrainView const& view, double precision, uint32_t num_threads) {
    validate_precision(0, precision);
    uint64_t nonfinite = 0;
    const terrain::IntGrid grid = detail::quantize_pixels(view, precision, &nonfinite, num_threads);
    std::vector<std::vector<uint8_t>> blocks(core::superblock_count(grid.width, grid.height));
    std::mutex mutex;
    // Workers may deliver blocks in any order; block.superblock puts each in its row-major slot,
    // so the layout written below does not depend on which finishes first. The lock serializes the
    // callback.
    compact::code_superblocks(grid, num_threads, [&](container::RykWriter::PendingBlock&& block, double) {
        std::lock_guard lock(mutex);
        blocks[block.superblock] = std::move(block.data);
    });
    std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
    out.push_back(kVersion);
    put_u32(out, grid.width);
    put_u32(out, grid.height);
    for (const std::vector<uint8_t>& b : blocks) {
        // The size goes before the bytes because blocks vary in length and the chunk has no index:
        // a reader finds the next block only by stepping over this one.
        put_u32(out, static_cast<uint32_t>(b.size()));
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Rebuilds the grid block by block and throws on the first inconsistency, so a caller gets a whole
// grid or none.
terrain::IntGrid decode_lean_chunk(std::span<const uint8_t> data, uint32_t max_width, uint32_t max_height) {
    if (!is_lean_chunk(data)) corrupt("has no RYKC signature");
    // Must precede the reads at offsets 4, 5 and 9, since the signature test guarantees only four
    // bytes.
    if (data.size() < kHead) corrupt("is truncated");
    if (data[4] != kVersion) corrupt("version " + std::to_string(data[4]) + " is not known");
    terrain::IntGrid grid;
    grid.width = get_u32(data.data() + 5);
    grid.height = get_u32(data.data() + 9);
    // The shape comes from the store's metadata: a chunk never exceeds it.
    if (grid.width == 0 || grid.height == 0 || grid.width > max_width || grid.height > max_height)
        corrupt("of " + std::to_string(grid.width) + " x " + std::to_string(grid.height) +
                " pixels does not fit the chunk shape " + std::to_string(max_height) + " x " +
                std::to_string(max_width));
    // Allocated only after the shape check, so max_width and max_height bound the memory a damaged
    // header can ask for.
    grid.values.assign(std::size_t{grid.width} * grid.height, 0);
    grid.nodata_mask.assign(grid.values.size(), 0);
    const uint32_t s = core::kSuperblockSize;
    std::size_t at = kHead;
    terrain::IntGrid superblock;
    for (uint32_t sy = 0; sy < grid.height; sy += s)
        for (uint32_t sx = 0; sx < grid.width; sx += s) {
            // at never passes data.size(), so the subtraction cannot wrap; comparing the remainder
            // also avoids the overflow that at + size could have.
            if (data.size() - at < 4) corrupt("is truncated");
            const uint32_t size = get_u32(data.data() + at);
            at += 4;
            if (size > data.size() - at) corrupt("is truncated");
            // Blocks at the right and bottom edges are cut to the grid: 600 x 520 pixels give
            // blocks of 512 x 512, 88 x 512, 512 x 8 and 88 x 8.
            superblock.width = std::min(s, grid.width - sx);
            superblock.height = std::min(s, grid.height - sy);
            superblock.values.assign(std::size_t{superblock.width} * superblock.height, 0);
            superblock.nodata_mask.assign(superblock.values.size(), 0);
            compact::decode_superblock(data.data() + at, size, superblock);
            at += size;
            for (uint32_t y = 0; y < superblock.height; ++y) {
                const std::size_t src = std::size_t{y} * superblock.width;
                // Rows are copied singly because block and grid differ in stride. In a grid 600
                // wide, row 3 of the 88-wide block at sx = 512, sy = 512 goes from index 264 to
                // 515 x 600 + 512 = 309512.
                const std::size_t dst = std::size_t{sy + y} * grid.width + sx;
                std::memcpy(grid.values.data() + dst, superblock.values.data() + src,
                            superblock.width * sizeof(int32_t));
                std::memcpy(grid.nodata_mask.data() + dst, superblock.nodata_mask.data() + src, superblock.width);
            }
        }
    // The block count follows from the shape, so leftover bytes mean the header and the blocks
    // disagree.
    if (at != data.size()) corrupt("has bytes after its last block");
    return grid;
}

}  // namespace ryk::api
