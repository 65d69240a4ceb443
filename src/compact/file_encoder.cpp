/*
 * Cuts a grid into superblocks, codes each on a worker thread and hands the result to a sink as
 * one pending block. The same loop serves two sinks: one writes the blocks to a container and
 * gathers timings, the other only adds up their sizes. Sinks run on the worker threads, so each
 * guards its own totals, with a mutex or an atomic.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "ryk/compact.hpp"
#include "ryk/container.hpp"

namespace ryk::compact {
namespace {

// Converts to double before dividing, which keeps fractions of a millisecond: 1,500,000 ns gives
// 1.5.
double ms_since(std::chrono::system_clock::time_point t0) {
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - t0).count()) /
           1e6;
}

}  // namespace

// Resizes the target on every call, so one buffer can serve superblocks of different sizes. The
// mask stays empty when the grid has none, which values_of reads as every pixel valid. The
// rectangle must lie inside the grid.
void copy_superblock(terrain::IntGrid const& grid, unsigned sx, unsigned sy, unsigned w, unsigned h,
                     terrain::IntGrid& superblock) {
    superblock.width = w;
    superblock.height = h;
    superblock.values.resize(std::size_t{w} * h);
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

container::BlockValues values_of(terrain::IntGrid const& superblock) {
    container::BlockValues v;
    const bool masked = !superblock.nodata_mask.empty();
    for (std::size_t i = 0; i < superblock.values.size(); ++i) {
        if (masked && superblock.nodata_mask[i] != 0) continue;
        const int32_t q = superblock.values[i];
        // The first valid pixel sets both bounds whatever they held before. Values 5, -9999
        // (masked) and 3 give min 3, max 5 and valid 2.
        if (v.valid == 0 || q < v.min) v.min = q;
        if (v.valid == 0 || q > v.max) v.max = q;
        ++v.valid;
    }
    return v;
}

void code_superblocks(terrain::IntGrid const& grid, unsigned threads, CodedSink const& sink, coding::CompactTune tune) {
    const unsigned s = coding::kSuperblockSize;
    coding::parallel_for_superblocks(
        grid.width, grid.height, 0, 0, grid.width, grid.height, s, threads, [&](coding::SuperblockNext const& next) {
            terrain::IntGrid superblock;
            unsigned sx, sy, w, h, index;
            while (next(sx, sy, w, h, index)) {
                if (w == 0 || h == 0) continue;
                // The time covers copying, the value range and encoding, but not the sink.
                const auto t0 = std::chrono::system_clock::now();
                copy_superblock(grid, sx, sy, w, h, superblock);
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

coding::EncodeStats encode(terrain::IntGrid const& grid, container::RykWriter& writer,
                           coding::PipelineContext const& context, coding::ProgressCallback const& progress) {
    // Checked before any block is coded, so nothing reaches the writer when this throws.
    if (context.pipeline_id == 1)
        throw std::invalid_argument("context \"compact\" codes the predictor pipeline only, not the wavelet pipeline");
    const unsigned s = coding::kSuperblockSize;
    // Rounds both divisions up to count partial superblocks: if s were 256, a 600 by 500 grid
    // would have 3 * 2 = 6.
    const auto superblocks =
        static_cast<uint32_t>(uint64_t{(grid.width + s - 1) / s} * ((grid.height + s - 1) / s));
    coding::EncodeStats stats;
    uint32_t done = 0;
    std::mutex stats_mutex;
    code_superblocks(grid, context.num_threads, [&](container::RykWriter::PendingBlock&& block, double coding_ms) {
        // Read before the block is moved into the vector. Workers finish in no fixed order, so the
        // index tells the writer which superblock this is.
        const uint32_t index = block.superblock;
        const auto t1 = std::chrono::system_clock::now();
        std::vector<container::RykWriter::PendingBlock> blocks;
        blocks.push_back(std::move(block));
        writer.write_superblock(index, std::move(blocks));
        const double io_ms = ms_since(t1);

        // Taken after the write, so workers do not hold it during output. Times are summed over
        // workers and can exceed the elapsed time.
        std::lock_guard lock(stats_mutex);
        ++stats.total_blocks;
        stats.time_entropy_ms += coding_ms;
        stats.time_io_ms += io_ms;
        ++done;
        if (progress) progress(done, superblocks);
    }, context.compact_tune);
    return stats;
}

uint64_t coded_bytes(terrain::IntGrid const& grid, unsigned threads) {
    std::atomic<uint64_t> total{0};
    code_superblocks(grid, threads, [&](container::RykWriter::PendingBlock&& block, double) {
        total.fetch_add(block.data.size());
    });
    return total.load();
}

}  // namespace ryk::compact
