/*
 * Decodes a rectangle of a grid from a container into a caller's buffer, one superblock at a time
 * on worker threads. The block index is first turned into a table with one slot for each
 * superblock the rectangle meets, and the blocks found are prefetched. Workers then only read that
 * table and copy each superblock's overlap to its own part of the output, so progress reporting is
 * the one step that takes a lock.
 */
#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ryk/coding.hpp"
#include "ryk/compact.hpp"
#include "ryk/container.hpp"

namespace ryk::compact {
namespace {

[[noreturn]] void throw_corrupt(std::string const& what) { throw std::runtime_error("Corrupt RYK: " + what); }

constexpr uint32_t kMissing = std::numeric_limits<uint32_t>::max();

}  // namespace

// Returns the number of superblocks decoded, or 0 when the region is empty or starts outside the
// grid. The caller sizes out beforehand, with rows rw wide.
uint32_t decode(container::RykReader& reader, terrain::IntGrid& out, uint32_t rx, uint32_t ry, uint32_t rw,
                uint32_t rh, unsigned threads, coding::ProgressCallback const& progress,
                coding::PieceCallback const& piece) {
    const uint32_t gw = reader.header.width, gh = reader.header.height;
    if (rx >= gw || ry >= gh || rw == 0 || rh == 0) return 0;
    const uint32_t cw = std::min(rw, gw - rx), ch = std::min(rh, gh - ry);

    // Every block of a compact file is one whole superblock: find the block
    // of each superblock that meets the region, and nothing else.
    const uint32_t s = coding::kSuperblockSize;
    const uint32_t col0 = rx / s, row0 = ry / s;
    // Counts from the last pixel inside, not one past it: if s were 256, rx = 300 and cw = 212 end
    // at pixel 511, giving column 1 alone.
    const uint32_t cols = (rx + cw - 1) / s - col0 + 1, rows = (ry + ch - 1) / s - row0 + 1;
    std::vector<uint32_t> block_of(std::size_t{cols} * rows, kMissing);
    for (std::size_t i = 0; i < reader.entries.size(); ++i) {
        const container::BlockIndexEntry& e = reader.entries[i];
        // The origin is tested before the sizes, so the unsigned gw - e.x cannot wrap. Entries
        // outside the region are checked too. With s = 256 and gw = 600, the block at x = 512 must
        // be 88 wide.
        if (e.x % s != 0 || e.y % s != 0 || e.x >= gw || e.y >= gh ||
            e.width != std::min(s, gw - e.x) || e.height != std::min(s, gh - e.y))
            throw_corrupt("compact block " + std::to_string(i) + " is not a whole superblock of the grid");
        const uint32_t c = e.x / s, r = e.y / s;
        if (c < col0 || c - col0 >= cols || r < row0 || r - row0 >= rows) continue;
        uint32_t& slot = block_of[std::size_t{r - row0} * cols + (c - col0)];
        if (slot != kMissing) throw_corrupt("two compact blocks for the superblock at " + std::to_string(e.x) + ", " +
                                            std::to_string(e.y));
        slot = static_cast<uint32_t>(i);
    }
    {
        std::vector<uint32_t> wanted;
        wanted.reserve(block_of.size());
        for (const uint32_t id : block_of)
            if (id != kMissing) wanted.push_back(id);
        reader.prefetch(wanted);
    }

    const auto workers = static_cast<unsigned>(std::min<std::size_t>(coding::worker_threads(threads), block_of.size()));
    std::atomic<uint32_t> blocks{0};
    std::mutex progress_mutex;
    uint32_t done = 0;
    coding::parallel_for_superblocks(gw, gh, rx, ry, cw, ch, s, workers, [&](coding::SuperblockNext const& next) {
        terrain::IntGrid superblock;
        std::vector<uint8_t> payload;
        unsigned sx, sy, sw, sh, index;
        uint32_t decoded = 0;
        while (next(sx, sy, sw, sh, index)) {
            if (sw == 0 || sh == 0) continue;
            const uint32_t id = block_of[std::size_t{sy / s - row0} * cols + (sx / s - col0)];
            // A gap in the index surfaces only here, when other superblocks may already have been
            // written to out.
            if (id == kMissing)
                throw_corrupt("no block for the superblock at " + std::to_string(sx) + ", " + std::to_string(sy));
            reader.read_block(reader.entries[id], payload);
            superblock.width = sw;
            superblock.height = sh;
            superblock.values.resize(std::size_t{sw} * sh);
            superblock.nodata_mask.resize(std::size_t{sw} * sh);
            // The part of the superblock inside the region; rows below it are
            // never decoded.
            const uint32_t x0 = std::max(sx, rx), x1 = std::min(sx + sw, rx + cw);
            const uint32_t y0 = std::max(sy, ry), y1 = std::min(sy + sh, ry + ch);
            // The row count runs from the superblock's top: with sy = 256, ry = 300 and y1 = 400,
            // 144 rows are decoded and the first 44 are not copied.
            decode_superblock(payload.data(), payload.size(), superblock, y1 - sy);
            ++decoded;

            for (uint32_t y = y0; y < y1; ++y) {
                const std::size_t src = std::size_t{y - sy} * sw + (x0 - sx);
                // Output rows are rw apart even where the grid's edge cut the copied width to cw.
                const std::size_t dst = std::size_t{y - ry} * rw + (x0 - rx);
                std::copy_n(superblock.values.data() + src, x1 - x0, out.values.data() + dst);
                std::copy_n(superblock.nodata_mask.data() + src, x1 - x0, out.nodata_mask.data() + dst);
            }
            // Runs on the worker's thread outside the lock, so calls for different superblocks can
            // overlap.
            if (piece) piece(out, x0 - rx, y0 - ry, x1 - x0, y1 - y0);
            if (progress) {
                std::lock_guard lock(progress_mutex);
                progress(++done, static_cast<uint32_t>(block_of.size()));
            }
        }
        blocks.fetch_add(decoded);
    });
    return blocks.load();
}

}  // namespace ryk::compact
