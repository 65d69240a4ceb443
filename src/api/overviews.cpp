// Overview levels of a compact file: reduced-resolution grids built from the
// full-resolution values, coded as compact superblocks and appended to the
// file with the full grid's blocks unchanged.
//
// A level pixel is the mean of the valid full-resolution values below it.
// The full grid is decoded one stripe at a time into sums
// and counts of the first level (exact in 64 bits); each further level adds
// up 2 x 2 of the one before, so every level's mean is over the full
// resolution, never a mean of means.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/partial_file.hpp"
#include "core/superblocks.hpp"
#include "api/codec_paths.hpp"
#include "api/region_reader.hpp"
#include "ryk/api.hpp"
#include "compact/compact.hpp"
#include "ryk/container.hpp"

namespace ryk::api {
namespace {

constexpr uint32_t kLongestLastSide = 512;

// Sums and counts of valid values over a grid of cells.
struct Pyramid {
    uint32_t width = 0, height = 0;
    std::vector<int64_t> sum;
    std::vector<uint32_t> count;

    Pyramid(uint32_t w, uint32_t h) : width(w), height(h), sum(std::size_t{w} * h, 0), count(std::size_t{w} * h, 0) {}

    // The next coarser level: each cell the 2 x 2 cells below it.
    Pyramid halved() const {
        Pyramid next((width + 1) / 2, (height + 1) / 2);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const std::size_t from = std::size_t{y} * width + x, to = std::size_t{y / 2} * next.width + x / 2;
                next.sum[to] += sum[from];
                next.count[to] += count[from];
            }
        return next;
    }

    // The level's grid: each cell's mean, q x precision, quantized at `level_precision`.
    terrain::IntGrid quantized(double precision, double level_precision) const {
        terrain::IntGrid grid;
        grid.width = width;
        grid.height = height;
        grid.values.assign(sum.size(), 0);
        grid.nodata_mask.assign(sum.size(), 1);
        const double scale = precision / level_precision;  // exactly 1 at the file's own precision
        for (std::size_t i = 0; i < sum.size(); ++i) {
            if (count[i] == 0) continue;
            const double mean = static_cast<double>(sum[i]) / static_cast<double>(count[i]);
            // The mean lies between the extreme values, so it fits in int32 at
            // any precision at least the file's.
            grid.values[i] = static_cast<int32_t>(std::round(mean * scale));
            grid.nodata_mask[i] = 0;
        }
        return grid;
    }
};

void check_options(container::RykHeader const& header, OverviewOptions const& options) {
    detail::check_overview_options(header.context_model, header.precision, options.precision);
}

// Writes the file of `base` again into `writer` (same header), with its
// blocks' value ranges and overview levels. Returns the levels written.
uint32_t write_with_overviews(container::RykReader& base, container::RykWriter& writer,
                              OverviewOptions const& options) {
    const container::RykHeader& h = base.header;
    check_options(h, options);
    const double level_precision = options.precision != 0.0 ? options.precision : h.precision;
    const uint32_t s = core::kSuperblockSize;
    if (h.width == 0 || h.height == 0) throw std::runtime_error("Corrupt RYK: the file has no pixels");

    // The whole grid, a stripe at a time: its blocks copied
    // as they are (with their value ranges), its values summed into level 1.
    std::shared_ptr<container::RykReader> shared(&base, [](container::RykReader*) {});
    DecodeOptions whole;
    whole.num_threads = options.num_threads;
    detail::RegionReader region(shared, whole);
    Pyramid level((h.width + 1) / 2, (h.height + 1) / 2);
    std::vector<container::BlockValues> values(base.entries.size());
    std::vector<uint32_t> block_at(core::superblock_count(h.width, h.height),
                                   std::numeric_limits<uint32_t>::max());
    for (std::size_t i = 0; i < base.entries.size(); ++i) {
        const container::BlockIndexEntry& e = base.entries[i];
        if (e.x % s != 0 || e.y % s != 0 || e.x >= h.width || e.y >= h.height)
            throw std::runtime_error("Corrupt RYK: compact block " + std::to_string(i) +
                                     " is not a whole superblock of the grid");
        block_at[std::size_t{e.y / s} * core::superblocks_along(h.width) + e.x / s] = static_cast<uint32_t>(i);
    }
    for (uint32_t first = 0; first < region.height();) {
        const uint32_t end = region.stripe_end(first);
        const terrain::IntGrid stripe = region.decode_rows(first, end - first, {});
        for (uint32_t y = 0; y < stripe.height; ++y)
            for (uint32_t x = 0; x < stripe.width; ++x) {
                const std::size_t i = std::size_t{y} * stripe.width + x;
                if (stripe.nodata_mask[i] != 0) continue;
                const int32_t q = stripe.values[i];
                const std::size_t cell = std::size_t{(first + y) / 2} * level.width + x / 2;
                level.sum[cell] += q;
                ++level.count[cell];
                container::BlockValues& v =
                    values[block_at[std::size_t{(first + y) / s} * core::superblocks_along(h.width) + x / s]];
                if (v.valid == 0 || q < v.min) v.min = q;
                if (v.valid == 0 || q > v.max) v.max = q;
                ++v.valid;
            }
        first = end;
    }
    for (std::size_t i = 0; i < base.entries.size(); ++i) {
        const container::BlockIndexEntry& e = base.entries[i];
        container::RykWriter::PendingBlock block;
        block.x = e.x;
        block.y = e.y;
        block.width = e.width;
        block.height = e.height;
        block.data = base.read_block(e);
        block.values = values[i];
        std::vector<container::RykWriter::PendingBlock> one;
        one.push_back(std::move(block));
        writer.write_superblock(static_cast<uint32_t>(i), std::move(one));
    }

    uint32_t levels = 0;
    for (uint32_t w = h.width, hh = h.height; std::max(w, hh) > kLongestLastSide; w = level.width, hh = level.height) {
        if (levels > 0) level = level.halved();
        const terrain::IntGrid grid = level.quantized(h.precision, level_precision);
        std::vector<container::RykWriter::PendingBlock> blocks(
            core::superblock_count(grid.width, grid.height));
        std::mutex mutex;
        compact::code_superblocks(grid, options.num_threads, [&](container::RykWriter::PendingBlock&& block, double) {
            block.values.reset();
            const uint32_t index = block.superblock;
            std::lock_guard lock(mutex);
            blocks[index] = std::move(block);
        });
        writer.add_overview_level(grid.width, grid.height, level_precision, std::move(blocks));
        ++levels;
    }
    writer.finalize();
    return levels;
}

}  // namespace

namespace detail {

void check_overview_options(uint32_t context_model, double precision, double overview_precision) {
    if (context_model != compact::kContextModel)
        throw std::invalid_argument("overviews need the compact model (context \"compact\")");
    if (overview_precision != 0.0) {
        validate_precision(0, overview_precision);
        if (overview_precision < precision)
            throw std::invalid_argument("overview precision must be at least the file's precision (" +
                                        std::to_string(precision) + ")");
    }
}

}  // namespace detail

uint32_t add_overviews(std::string const& path, OverviewOptions const& options) {
    core::PartialFile file(path);
    uint32_t levels = 0;
    {
        container::RykReader base(path);
        check_options(base.header, options);
        container::RykWriter writer(file.path(), base.header);
        levels = write_with_overviews(base, writer, options);
    }
    file.commit();
    return levels;
}

std::vector<uint8_t> add_overviews_array(std::span<const uint8_t> data, OverviewOptions const& options) {
    container::RykReader base(borrowed_memory_source(data));
    check_options(base.header, options);
    std::ostringstream out(std::ios::binary);
    {
        container::RykWriter writer(out, base.header);
        write_with_overviews(base, writer, options);
    }
    const std::string bytes = std::move(out).str();
    return {bytes.begin(), bytes.end()};
}

}  // namespace ryk::api
