/*
 * Codes the blocks of a terrain grid and hands them to the container writer one superblock at a
 * time. for_each_superblock supplies each superblock with its partition and the residuals already
 * chosen. The visitor here writes each node's header, NoData runs and arithmetic-coded residuals
 * into one bit buffer, then passes on the finished list. Buffers and models belong to a single
 * visit, while the statistics and the progress count are shared between workers and change only
 * under a mutex.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include "core/superblocks.hpp"
#include "core/clock.hpp"
#include "coding/block_format.hpp"
#include "analyzer/analyzer.hpp"
#include "coding/coding.hpp"
#include "ryk/container.hpp"
#include "partition/partition.hpp"
#include "predictor/predictor.hpp"

namespace ryk::coding {
namespace {

using core::ms_since;

// The NoData runs of a block: alternately valid and NoData, starting with a
// valid run (0 when the first pixel is NoData), the last ending at the last pixel.
void write_nodata_runs(BitWriter& out, const terrain::IntGrid& grid, const partition::BlockView& view) {
    bool in_nodata = false;
    // The count carries on across row ends: a view of width 2 with mask rows 0 1 and 1 0 gives the
    // runs 1, 2, 1.
    uint64_t run = 0;
    for (uint32_t y = 0; y < view.height; ++y) {
        const uint8_t* mask = grid.nodata_mask.data() + static_cast<std::size_t>(view.y + y) * grid.width + view.x;
        for (uint32_t x = 0; x < view.width; ++x) {
            if ((mask[x] != 0) != in_nodata) {
                write_run_length(out, run);
                run = 0;
                in_nodata = !in_nodata;
            }
            ++run;
        }
    }
    write_run_length(out, run);
}

bool has_nodata(const terrain::IntGrid& grid, const partition::BlockView& view) {
    // An empty mask means that every pixel is valid. write_nodata_runs has no such check, so it
    // may run only after this function returned true.
    if (grid.nodata_mask.empty()) return false;
    for (uint32_t y = 0; y < view.height; ++y) {
        const uint8_t* mask = grid.nodata_mask.data() + static_cast<std::size_t>(view.y + y) * grid.width + view.x;
        if (std::any_of(mask, mask + view.width, [](uint8_t m) { return m != 0; })) return true;
    }
    return false;
}

}  // namespace

EncodeStats RykEncoder::encode(terrain::IntGrid const& grid, container::RykWriter& writer,
                               CodingParameters const& params) {
    return encode(grid, writer, params, ProgressCallback{});
}

EncodeStats RykEncoder::encode(terrain::IntGrid const& grid, container::RykWriter& writer,
                               CodingParameters const& params, ProgressCallback const& progress) {
    EncodeStats stats;
    const auto superblocks = static_cast<uint32_t>(
        core::superblock_count(grid.width, grid.height));
    uint32_t superblocks_done = 0;
    std::mutex stats_mutex;

    // Position in this list = frozen id, which the block's predictor byte carries.
    const predictor::PredictorSet set;
    const std::vector<const predictor::Predictor*>& predictors = set.list();
    const analyzer::PredictorSelector selector(predictors, params);
    // The wavelet pipeline writes no predictor header, so its blocks begin at the NoData bit and
    // leave the predictor counts at zero.
    const bool wavelet = params.pipeline_id == 1;

    for_each_superblock(grid, params, selector, [&](terrain::IntGrid const& superblock, unsigned sx, unsigned sy,
                                                     unsigned index, std::vector<partition::QuadtreeNode>& nodes,
                                                     double, analyzer::PredictorSelector const&, double quadtree_ms) {
        EncodingContext models;
        std::array<uint32_t, 32> counts{};
        std::vector<container::RykWriter::PendingBlock> blocks;
        blocks.reserve(nodes.size());
        BitWriter out;
        double entropy_ms = 0.0, io_ms = 0.0;
        uint32_t ordinal = 0;

        for (auto& node : nodes) {
            const auto t_block = core::Clock::now();
            out.clear();
            const auto& choice = node.choice;
            const auto& view = node.view;
            if (!wavelet) {
                // Matched by address: the selector was built from this same list, so its choices
                // hold the same pointers.
                const auto it = std::find(predictors.begin(), predictors.end(), choice.predictor);
                const uint32_t id = it == predictors.end() ? 0 : static_cast<uint32_t>(it - predictors.begin());
                ++counts[id];
                // The low five bits hold the predictor, the upper three the residual predictor:
                // residual predictor 2 with predictor 5 gives 2 * 32 + 5 = 69. Predictor ids must
                // stay below 32, here and as an index into counts.
                out.write_bits((choice.residual_predictor_id * 32u + id) & 0xFF, 8);
                if (params.fractional_precision) {
                    uint32_t remainder = kRemainderNone;
                    // Raw wins over a remainder predictor; with neither, the byte is still
                    // written, as kRemainderNone.
                    if (choice.remainder_raw) {
                        remainder = kRemainderRaw;
                    } else if (choice.remainder_predictor != nullptr) {
                        remainder = static_cast<uint32_t>(choice.remainder_predictor->frozen_id());
                    }
                    out.write_bits(remainder, 8);
                }
                out.write_bits(static_cast<uint32_t>(choice.params.size()) & 0xFF, 8);
                for (int p : choice.params) out.write_bits(static_cast<uint32_t>(p), 32);
                // This second list is present only for a non-zero id, which the first header byte
                // already tells.
                if (choice.residual_predictor_id != 0) {
                    out.write_bits(static_cast<uint32_t>(choice.residual_params.size()) & 0xFF, 8);
                    for (int p : choice.residual_params) out.write_bits(static_cast<uint32_t>(p), 32);
                }
            }
            const bool nodata = has_nodata(superblock, view);
            out.write_bit(nodata ? 1 : 0);
            if (nodata) write_nodata_runs(out, superblock, view);

            ArithmeticEncoder encoder(out);
            // Starting afresh for each block keeps its coding independent of the statistics of the
            // blocks before it.
            models.reset();
            encode_stream(choice.residuals, view.width, view.height, params, encoder, models);
            // The coder's pending bits must go out before the padding, which then rounds the whole
            // block up to full bytes.
            encoder.flush();
            out.pad_to_byte();
            entropy_ms += ms_since(t_block);

            const auto t_io = core::Clock::now();
            container::RykWriter::PendingBlock block;
            // Views are relative to their superblock: sx = 512 and view.x = 64 place the block at
            // column 576 of the grid.
            block.x = sx + view.x;
            block.y = sy + view.y;
            block.width = view.width;
            block.height = view.height;
            block.data = out.bytes;
            block.ordinal = ordinal++;
            block.superblock = index;
            blocks.push_back(std::move(block));
            io_ms += ms_since(t_io);
        }

        const auto t_write = core::Clock::now();
        // Called outside stats_mutex, so calls from several workers may overlap and come out of
        // order; index tells the superblocks apart.
        writer.write_superblock(index, std::move(blocks));
        io_ms += ms_since(t_write);

        // Held to the end of the visit, so progress calls come one at a time with a count rising
        // by one, and a slow callback delays other workers. The times are sums over workers and
        // can exceed the elapsed time.
        std::lock_guard lock(stats_mutex);
        stats.total_blocks += static_cast<uint32_t>(nodes.size());
        stats.time_quadtree_ms += quadtree_ms;
        stats.time_entropy_ms += entropy_ms;
        stats.time_io_ms += io_ms;
        for (uint32_t id = 0; id < counts.size(); ++id)
            if (counts[id] != 0) stats.predictor_counts[id] += counts[id];
        ++superblocks_done;
        if (progress) progress(superblocks_done, superblocks);
    });
    return stats;
}

}  // namespace ryk::coding
