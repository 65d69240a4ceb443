/*
 * Checks that a block index accounts for the whole grid, and decodes a region of it in parallel.
 * Decoding clips the region to the grid, groups index entries by superblock, prefetches the blocks
 * of all those groups together, then lets workers take superblocks one at a time. The grouping is
 * finished before the workers start and is only read by them.
 */
#include "core/region_decoder.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace ryk::core {

void check_index_covers_grid(container::RykReader const& reader, uint64_t max_pixels) {
    const container::RykHeader& h = reader.header;
    // Widened before multiplying, since the product of two 32-bit sides can exceed 32 bits.
    const uint64_t pixels = uint64_t{h.width} * h.height;
    uint64_t covered = 0;
    for (auto const& e : reader.entries)  // a block never exceeds a superblock; clamping keeps the sum small
        covered += uint64_t{std::min(e.width, kSuperblockSize)} * std::min(e.height, kSuperblockSize);
    if (pixels > max_pixels || covered != pixels)
        throw std::runtime_error("Corrupt RYK: block index covers " + std::to_string(covered) + " pixels of a " +
                                 std::to_string(h.width) + " x " + std::to_string(h.height) + " grid");
}

uint32_t decode_region(container::RykReader& reader, terrain::IntGrid& out, Region const& region, unsigned threads,
                       SuperblockDecoders const& decoders, ProgressCallback const& progress,
                       PieceCallback const& piece) {
    // Only the part of the region inside the grid has superblocks to decode.
    const uint32_t gw = reader.header.width, gh = reader.header.height;
    const uint32_t rx = region.x, ry = region.y;
    if (rx >= gw || ry >= gh || region.width == 0 || region.height == 0) return 0;
    // The check above makes both subtractions safe, and comparing widths avoids a sum that could
    // wrap. With gw 1000, rx 900 and a width of 300, cw is 100.
    const uint32_t cw = std::min(region.width, gw - rx), ch = std::min(region.height, gh - ry);

    // Bucket the index once by superblock (index order kept within each
    // bucket), over the superblocks that meet the clipped region only, so a
    // hostile header never sizes anything here.
    const uint32_t s = kSuperblockSize;
    const uint32_t col0 = rx / s, row0 = ry / s;
    // Counts from the last pixel inside, not the one after it. If s were 100, rx 150 and cw 100
    // would end at pixel 249, giving columns 1 and 2 and so cols 2.
    const uint32_t cols = (rx + cw - 1) / s - col0 + 1, rows = (ry + ch - 1) / s - row0 + 1;
    const std::size_t buckets = std::size_t{cols} * rows;
    auto bucket_of = [&](container::BlockIndexEntry const& e) -> std::size_t {
        if (e.x >= gw || e.y >= gh) return buckets;  // outside the grid: no superblock selects it
        const uint32_t c = e.x / s, r = e.y / s;
        if (c < col0 || c - col0 >= cols || r < row0 || r - row0 >= rows) return buckets;
        return std::size_t{r - row0} * cols + (c - col0);
    };
    // Counts are stored one slot late so that the running sum turns them into start positions:
    // bucket counts 2, 0, 3 become starts 0, 2, 2, 5. Bucket b then owns ids from starts[b] up to
    // starts[b + 1].
    std::vector<uint32_t> starts(buckets + 1, 0);
    for (container::BlockIndexEntry const& e : reader.entries) {
        const std::size_t b = bucket_of(e);
        if (b < buckets) ++starts[b + 1];
    }
    for (std::size_t b = 0; b < buckets; ++b) starts[b + 1] += starts[b];
    std::vector<uint32_t> ids(starts[buckets]);
    {
        // A moving write position per bucket; starts itself must stay intact for the workers.
        std::vector<uint32_t> fill(starts.begin(), starts.end() - 1);
        for (std::size_t i = 0; i < reader.entries.size(); ++i) {
            const std::size_t b = bucket_of(reader.entries[i]);
            if (b < buckets) ids[fill[b]++] = static_cast<uint32_t>(i);
        }
    }
    reader.prefetch(ids);

    // More workers than superblocks would have nothing to do.
    const auto workers = static_cast<unsigned>(std::min<std::size_t>(worker_threads(threads), buckets));
    std::atomic<uint32_t> blocks{0};
    std::mutex progress_mutex;
    uint32_t superblocks_done = 0;
    parallel_for_superblocks(gw, gh, rx, ry, cw, ch, s, workers, [&](SuperblockNext const& next) {
        // One decoder per worker, so its state needs no lock; out is shared by all of them.
        const std::unique_ptr<SuperblockDecoder> decoder = decoders();
        while (const auto task = next()) {
            if (task->width == 0 || task->height == 0) continue;
            // Must number buckets the same way as bucket_of, or a superblock would get another
            // one's blocks.
            const std::size_t b = std::size_t{task->y / s - row0} * cols + (task->x / s - col0);
            const SuperblockBlocks superblock{task->x, task->y, task->width, task->height,
                                              std::span<const uint32_t>(ids.data() + starts[b],
                                                                        starts[b + 1] - starts[b])};
            decoder->decode(superblock, region, out);
            if (piece) {
                // The superblock cut to the clipped region; the call below passes it relative to
                // the region's corner. No lock is held there, so piece may run on several workers
                // at once.
                const uint32_t x0 = std::max(task->x, rx), x1 = std::min(task->x + task->width, rx + cw);
                const uint32_t y0 = std::max(task->y, ry), y1 = std::min(task->y + task->height, ry + ch);
                piece(out, x0 - rx, y0 - ry, x1 - x0, y1 - y0);
            }
            if (progress) {
                // Counting and reporting under one lock keeps the reported numbers rising one by
                // one.
                std::lock_guard lock(progress_mutex);
                progress(++superblocks_done, static_cast<uint32_t>(buckets));
            }
        }
        blocks.fetch_add(decoder->blocks_read());
    });
    return blocks.load();
}

}  // namespace ryk::core
