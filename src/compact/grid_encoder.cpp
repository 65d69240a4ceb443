// The compact model's superblock loop over a quantized grid: each superblock
// coded on a worker thread and handed over as one block.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/superblocks.hpp"
#include "core/clock.hpp"
#include "compact/compact.hpp"
#include "ryk/container.hpp"

namespace ryk::compact {
namespace {

using core::ms_since;

}  // namespace

// Copies row by row because the grid's rows are grid.width apart while the superblock's are w
// apart. In a grid 1000 wide, row 1 of the superblock at (256, 512) starts at 513 * 1000 + 256 =
// 513256.
void copy_superblock(terrain::IntGrid const& grid, unsigned sx, unsigned sy, unsigned w, unsigned h,
                     terrain::IntGrid& superblock) {
    superblock.width = w;
    superblock.height = h;
    superblock.values.resize(std::size_t{w} * h);
    // Clears what the previous superblock left in a reused buffer, and leaves the mask empty when
    // the grid has none.
    superblock.nodata_mask.assign(grid.nodata_mask.empty() ? 0 : std::size_t{w} * h, 0);
    for (unsigned y = 0; y < h; ++y) {
        const std::size_t src = std::size_t{sy + y} * grid.width + sx;
        std::copy_n(grid.values.begin() + static_cast<std::ptrdiff_t>(src), w,
                    superblock.values.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * w));
        if (!grid.nodata_mask.empty())
            std::copy_n(grid.nodata_mask.begin() + static_cast<std::ptrdiff_t>(src), w,
                        superblock.nodata_mask.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * w));
    }
}

// Range and count of the pixels not marked NoData. When every pixel is masked, valid stays 0 and
// min and max keep their initial values, so check valid before using them.
container::BlockValues values_of(terrain::IntGrid const& superblock) {
    container::BlockValues v;
    const bool masked = !superblock.nodata_mask.empty();
    for (std::size_t i = 0; i < superblock.values.size(); ++i) {
        if (masked && superblock.nodata_mask[i] != 0) continue;
        const int32_t q = superblock.values[i];
        if (v.valid == 0 || q < v.min) v.min = q;
        if (v.valid == 0 || q > v.max) v.max = q;
        ++v.valid;
    }
    return v;
}

// Calls sink on the worker threads, possibly several at once and in no fixed order. A sink that
// updates shared state must synchronise it, and must place blocks by their superblock index, not
// by arrival.
void code_superblocks(terrain::IntGrid const& grid, unsigned threads, CodedSink const& sink, CompactTune tune) {
    const unsigned s = core::kSuperblockSize;
    core::parallel_for_superblocks(
        grid.width, grid.height, 0, 0, grid.width, grid.height, s, threads, [&](core::SuperblockNext const& next) {
            // Declared outside the loop so that each worker reuses its storage from one task to
            // the next.
            terrain::IntGrid superblock;
            while (const auto task = next()) {
                const unsigned sx = task->x, sy = task->y, w = task->width, h = task->height;
                [[maybe_unused]] const unsigned index = task->index;
                if (w == 0 || h == 0) continue;
                const auto t0 = core::Clock::now();
                copy_superblock(grid, sx, sy, w, h, superblock);
                // Built afresh for each task, since the sink may move its data away.
                container::RykWriter::PendingBlock block;
                block.x = sx;
                block.y = sy;
                block.width = w;
                block.height = h;
                block.superblock = index;
                block.values = values_of(superblock);
                encode_superblock(superblock, block.data, kChooseFormat, 0, tune);
                sink(std::move(block), ms_since(t0));
            }
        });
}

// Writes each superblock as a list holding a single block, so total_blocks ends up as the number
// of superblocks coded.
core::EncodeStats encode(terrain::IntGrid const& grid, container::RykWriter& writer, unsigned threads,
                         CompactTune tune, ProgressCallback const& progress) {
    const auto superblocks =
        static_cast<uint32_t>(core::superblock_count(grid.width, grid.height));
    core::EncodeStats stats;
    uint32_t done = 0;
    std::mutex stats_mutex;
    code_superblocks(grid, threads, [&](container::RykWriter::PendingBlock&& block, double coding_ms) {
        const uint32_t index = block.superblock;
        const auto t1 = core::Clock::now();
        std::vector<container::RykWriter::PendingBlock> blocks;
        blocks.push_back(std::move(block));
        writer.write_superblock(index, std::move(blocks));
        const double io_ms = ms_since(t1);

        // The callback runs under this lock, so done reaches it as 1, 2, 3 and so on, though a
        // slow callback holds up the other workers.
        std::lock_guard lock(stats_mutex);
        ++stats.total_blocks;
        stats.time_entropy_ms += coding_ms;
        stats.time_io_ms += io_ms;
        ++done;
        if (progress) progress(done, superblocks);
    }, tune);
    return stats;
}

// Runs the full encoder and keeps only the payload sizes, so it costs as much coding time as a
// real encode. Whatever the container adds around the payloads is not counted.
uint64_t coded_bytes(terrain::IntGrid const& grid, unsigned threads) {
    std::atomic<uint64_t> total{0};
    code_superblocks(grid, threads, [&](container::RykWriter::PendingBlock&& block, double) {
        total.fetch_add(block.data.size());
    });
    return total.load();
}

}  // namespace ryk::compact
