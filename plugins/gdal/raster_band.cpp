#include "raster_band.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "dataset.hpp"
#include "entry_guard.hpp"
#include "superblock_strip.hpp"

namespace ryk::gdal_plugin {

RykRasterBand::RykRasterBand(RykDataset* dataset, GDALDataType type) {
    poDS = dataset;
    nBand = 1;
    eDataType = type;
    eAccess = GA_ReadOnly;
    nRasterXSize = dataset->GetRasterXSize();
    nRasterYSize = dataset->GetRasterYSize();
    nBlockXSize = kBlockSide;
    nBlockYSize = kBlockSide;
}

RykDataset& RykRasterBand::ryk_dataset() { return *static_cast<RykDataset*>(poDS); }

double RykRasterBand::GetNoDataValue(int* has_nodata) {
    if (const auto nodata = ryk_dataset().nodata()) {
        if (has_nodata != nullptr) *has_nodata = TRUE;
        return *nodata;
    }
    return GDALPamRasterBand::GetNoDataValue(has_nodata);
}

int RykRasterBand::GetOverviewCount() {
    const int own = ryk_dataset().overview_count();
    return own > 0 ? own : GDALPamRasterBand::GetOverviewCount();
}

GDALRasterBand* RykRasterBand::GetOverview(int level) {
    RykDataset& d = ryk_dataset();
    if (d.overview_count() == 0) return GDALPamRasterBand::GetOverview(level);
    if (level < 0 || level >= d.overview_count()) return nullptr;
    return d.overview(level)->GetRasterBand(1);
}

std::optional<std::pair<double, double>> RykRasterBand::recorded_range() {
    const container::RykReader& reader = ryk_dataset().reader();
    const auto& values = reader.extension.values;
    if (values.empty() || values.size() != reader.entries.size()) return std::nullopt;
    const auto range = container::value_range(values);
    if (!range) return std::nullopt;
    const double precision = reader.header.precision;
    return std::make_pair(static_cast<double>(range->first) * precision, static_cast<double>(range->second) * precision);
}

double RykRasterBand::GetMinimum(int* success) {
    if (const auto range = recorded_range()) {
        if (success != nullptr) *success = TRUE;
        return range->first;
    }
    return GDALPamRasterBand::GetMinimum(success);
}

double RykRasterBand::GetMaximum(int* success) {
    if (const auto range = recorded_range()) {
        if (success != nullptr) *success = TRUE;
        return range->second;
    }
    return GDALPamRasterBand::GetMaximum(success);
}

CPLErr RykRasterBand::ComputeRasterMinMax(int approx_ok, double* min_max) {
    if (const auto range = recorded_range()) {
        min_max[0] = range->first;
        min_max[1] = range->second;
        return CE_None;
    }
    return GDALPamRasterBand::ComputeRasterMinMax(approx_ok, min_max);
}

CPLErr RykRasterBand::IReadBlock(int block_col, int block_row, void* data) {
    return guarded(CE_Failure, [&] {
        if (resampling_ && resampling_->covers(block_col, block_row)) {
            if (read_from_run(block_col, block_row, data)) return CE_None;
        } else if (scans_on_from(block_col, block_row) && read_from_scan(block_col, block_row, data)) {
            return CE_None;
        }
        CPLDebug("RYK", "decoding block (%d, %d)", block_col, block_row);
        SuperblockStrip strip;
        strip.decode(ryk_dataset().reader(), block_col, block_col, block_row, 1);
        void* const target[1] = {data};
        strip.store(target, eDataType, ryk_dataset().nodata());
        last_block_ = {block_col, block_row};
        return CE_None;
    });
}

int RykRasterBand::run_blocks(int columns) const {
    const GIntBig block_bytes = GIntBig{kBlockSide} * kBlockSide * GDALGetDataTypeSizeBytes(eDataType);
    return static_cast<int>(std::clamp<GIntBig>(GDALGetCacheMax64() / 4 / block_bytes, 1, columns));
}

bool RykRasterBand::scans_on_from(int col, int row) const {
    if (!last_block_) return false;
    const auto [last_col, last_row] = *last_block_;
    return (row == last_row && col == last_col + 1) ||
           (row == last_row + 1 && col == 0 && last_col == nBlocksPerRow - 1);
}

bool RykRasterBand::decode_into_cache(BlockRun const& run, BlockRun const* next, int col, void* data) {
    // The block asked for is in the cache already, being read: the others decide.
    for (int c = run.first; c <= run.last; ++c) {
        if (c == col) continue;
        if (GDALRasterBlock* block = TryGetLockedBlockRef(c, run.row)) {
            block->DropLock();
            return false;
        }
    }
    const std::unique_ptr<PendingRun> decoded = decode_run(run, next);
    store_blocks(decoded->strip(), run, [col](int c) { return c != col; }, col, data);
    ryk_dataset().read_ahead().recycle(*decoded);
    return true;
}

namespace {

/// The run after `run` in the order GDAL walks blocks: along the block row,
/// then from column `first_col` of the row below; runs are `blocks` wide and
/// end at column `last_col`. Null after row `last_row`.
std::optional<BlockRun> run_after(BlockRun const& run, int first_col, int last_col, int last_row, int blocks) {
    if (run.last < last_col) return BlockRun{run.last + 1, std::min(last_col, run.last + blocks), run.row};
    if (run.row < last_row) return BlockRun{first_col, std::min(last_col, first_col + blocks - 1), run.row + 1};
    return std::nullopt;
}

}  // namespace

bool RykRasterBand::read_from_run(int col, int row, void* data) {
    Resampling const& r = *resampling_;
    const int first = r.first_col + (col - r.first_col) / r.run * r.run;
    const BlockRun run{first, std::min(r.last_col, first + r.run - 1), row};
    const auto next = run_after(run, r.first_col, r.last_col, r.last_row, r.run);
    return decode_into_cache(run, next ? &*next : nullptr, col, data);
}

bool RykRasterBand::read_from_scan(int col, int row, void* data) {
    const int blocks = run_blocks(nBlocksPerRow), last_col = nBlocksPerRow - 1;
    const BlockRun run{col, std::min(last_col, col + blocks - 1), row};
    const auto next = run_after(run, 0, last_col, nBlocksPerColumn - 1, blocks);
    if (!decode_into_cache(run, next ? &*next : nullptr, col, data)) return false;
    last_block_ = {run.last, row};  // the rest of the run is in the cache: the scan goes on after it
    return true;
}

bool RykRasterBand::any_cached(BlockRun const& run) {
    for (int c = run.first; c <= run.last; ++c) {
        if (GDALRasterBlock* block = TryGetLockedBlockRef(c, run.row)) {
            block->DropLock();
            return true;
        }
    }
    return false;
}

void RykRasterBand::store_blocks(SuperblockStrip& strip, BlockRun const& blocks,
                                 std::function<bool(int)> const& wanted, int own_col, void* own) {
    std::vector<GDALRasterBlock*> locked(static_cast<std::size_t>(blocks.last - blocks.first + 1), nullptr);
    std::vector<void*> targets(locked.size(), nullptr);
    // From here nothing throws, so no half-filled block is ever left in the cache.
    for (int c = blocks.first; c <= blocks.last; ++c) {
        const std::size_t k = static_cast<std::size_t>(c - blocks.first);
        if (c == own_col) {
            targets[k] = own;
        } else if (wanted(c)) {
            locked[k] = GetLockedBlockRef(c, blocks.row, TRUE);  // a new cache entry, filled below
            if (locked[k] != nullptr) targets[k] = locked[k]->GetDataRef();
        }
    }
    strip.store(targets, eDataType, ryk_dataset().nodata());
    for (GDALRasterBlock* block : locked)
        if (block != nullptr) block->DropLock();
}

void RykRasterBand::prefetch(BlockRun const& run) {
    std::vector<bool> missing(static_cast<std::size_t>(run.last - run.first + 1), false);
    int lo = run.last + 1, hi = run.first - 1;
    for (int c = run.first; c <= run.last; ++c) {
        if (GDALRasterBlock* block = TryGetLockedBlockRef(c, run.row)) {
            block->DropLock();
            continue;
        }
        missing[static_cast<std::size_t>(c - run.first)] = true;
        lo = std::min(lo, c);
        hi = std::max(hi, c);
    }
    if (lo > hi) return;

    CPLDebug("RYK", "decoding blocks %d to %d of block row %d", lo, hi, run.row);
    SuperblockStrip strip;
    strip.decode(ryk_dataset().reader(), lo, hi, run.row, ryk_dataset().threads());
    store_blocks(strip, {lo, hi, run.row},
                 [&](int c) { return bool(missing[static_cast<std::size_t>(c - run.first)]); });
}

void RykRasterBand::start_ahead(BlockRun const* next) {
    // Only a run none of whose blocks is cached decodes whole, and so ahead.
    if (next != nullptr && !any_cached(*next))
        ryk_dataset().read_ahead().start(ryk_dataset().reader(), *next, ryk_dataset().threads());
}

std::unique_ptr<PendingRun> RykRasterBand::decode_run(BlockRun const& run, BlockRun const* next) {
    RykDataset& dataset = ryk_dataset();
    std::unique_ptr<PendingRun> decoding = dataset.read_ahead().take(dataset.reader(), run, dataset.threads());
    // Once fewer of its superblocks are left than workers, the next run
    // starts on the idle ones; after an error, the error comes first.
    if (decoding->wait_draining()) start_ahead(next);
    decoding->strip();
    return decoding;
}

void RykRasterBand::fill_cache(BlockRun const& run, BlockRun const* next) {
    if (any_cached(run)) {
        prefetch(run);
        start_ahead(next);
        return;
    }
    const std::unique_ptr<PendingRun> decoded = decode_run(run, next);
    store_blocks(decoded->strip(), run, [](int) { return true; });
    ryk_dataset().read_ahead().recycle(*decoded);
}

CPLErr RykRasterBand::read_run(BlockRun const& run, BlockRun const* next, int x0, int y0, int x1, int y1,
                               GByte* out, GDALDataType buffer_type, GSpacing pixel_space, GSpacing line_space) {
    // The windows GDAL's resampling reads may overlap: their blocks stay in the cache.
    if (resampling_ || any_cached(run)) {
        if (!guarded(false, [&] {
                fill_cache(run, next);
                return true;
            }))
            return CE_Failure;
        GDALRasterIOExtraArg extra;
        INIT_RASTERIO_EXTRA_ARG(extra);
        return GDALPamRasterBand::IRasterIO(GF_Read, x0, y0, x1 - x0, y1 - y0, out, x1 - x0, y1 - y0, buffer_type,
                                            pixel_space, line_space, &extra);
    }

    return guarded(CE_Failure, [&] {
        const std::unique_ptr<PendingRun> decoded = decode_run(run, next);
        SuperblockStrip& strip = decoded->strip();
        // A block the window covers only in part is cached, for the reads beside it.
        const int64_t top = int64_t{run.row} * kBlockSide, bottom = std::min<int64_t>(top + kBlockSide, nRasterYSize);
        store_blocks(strip, run, [&](int c) {
            const int64_t left = int64_t{c} * kBlockSide, right = std::min<int64_t>(left + kBlockSide, nRasterXSize);
            return !(x0 <= left && right <= x1 && y0 <= top && bottom <= y1);
        });
        strip.copy_window(static_cast<int>(x0 - int64_t{run.first} * kBlockSide), static_cast<int>(y0 - top),
                          x1 - x0, y1 - y0, out, buffer_type, pixel_space, line_space, ryk_dataset().nodata());
        ryk_dataset().read_ahead().recycle(*decoded);
        return CE_None;
    });
}

CPLErr RykRasterBand::IRasterIO(GDALRWFlag rw, int x, int y, int width, int height, void* data, int buffer_width,
                                int buffer_height, GDALDataType buffer_type, GSpacing pixel_space,
                                GSpacing line_space, GDALRasterIOExtraArg* extra) {
    const int first_col = x / kBlockSide, last_col = (x + width - 1) / kBlockSide;
    const int first_row = y / kBlockSide, last_row = (y + height - 1) / kBlockSide;
    const bool several_blocks = width > 0 && height > 0 && (first_col != last_col || first_row != last_row);
    if (rw != GF_Read || !several_blocks)
        return GDALPamRasterBand::IRasterIO(rw, x, y, width, height, data, buffer_width, buffer_height,
                                            buffer_type, pixel_space, line_space, extra);
    // A row of blocks at a time, in runs that fill at most a quarter of GDAL's
    // block cache, so no block is evicted before it is copied out.
    ReadAhead& ahead = ryk_dataset().read_ahead();
    const int run = run_blocks(last_col - first_col + 1);

    // GDAL resamples out of its block cache, block by block and through
    // windows it reads at full resolution: the first block it asks for of a
    // run of the read decodes the whole run into the cache on the workers,
    // with the run below it decoding ahead.
    if (buffer_width != width || buffer_height != height) {
        ahead.read_ended(x, -1, width);  // no scan
        const auto outer = std::exchange(resampling_, Resampling{first_col, last_col, first_row, last_row, run});
        const CPLErr error = GDALPamRasterBand::IRasterIO(rw, x, y, width, height, data, buffer_width,
                                                          buffer_height, buffer_type, pixel_space, line_space, extra);
        resampling_ = outer;
        return error;
    }

    std::vector<BlockRun> runs;
    for (int row = first_row; row <= last_row; ++row)
        for (int c0 = first_col; c0 <= last_col; c0 += run) runs.push_back({c0, std::min(last_col, c0 + run - 1), row});

    // A read that continues the last one, down to the bottom of a block row,
    // is taken for a scan: the first run of the block row below starts too.
    // A far edge may lie past INT_MAX on the widest rasters: clamp in 64 bits.
    const auto edge = [](int block) { return int64_t{block} * kBlockSide; };
    const int64_t end = int64_t{y} + height;
    std::optional<BlockRun> below;
    if (ahead.continues(x, y, width) && end == edge(last_row + 1) && end < nRasterYSize)
        below = BlockRun{runs.front().first, runs.front().last, last_row + 1};

    const double total = double(runs.size());
    CPLErr error = CE_None;
    for (std::size_t i = 0; i < runs.size() && error == CE_None; ++i) {
        BlockRun const& r = runs[i];
        const int x0 = static_cast<int>(std::max<int64_t>(x, edge(r.first)));
        const int x1 = static_cast<int>(std::min<int64_t>(int64_t{x} + width, edge(r.last + 1)));
        const int y0 = static_cast<int>(std::max<int64_t>(y, edge(r.row)));
        const int y1 = static_cast<int>(std::min<int64_t>(end, edge(r.row + 1)));
        GByte* out = static_cast<GByte*>(data) + (y0 - y) * line_space + (x0 - x) * pixel_space;
        const BlockRun* next = i + 1 < runs.size() ? &runs[i + 1] : below ? &*below : nullptr;
        error = read_run(r, next, x0, y0, x1, y1, out, buffer_type, pixel_space, line_space);
        if (error == CE_None && extra != nullptr && extra->pfnProgress != nullptr &&
            !extra->pfnProgress(double(i + 1) / total, "", extra->pProgressData)) {
            CPLError(CE_Failure, CPLE_UserInterrupt, "User terminated");
            error = CE_Failure;
        }
    }
    ahead.read_ended(x, error == CE_None ? static_cast<int>(end) : -1, width);
    return error;
}

}  // namespace ryk::gdal_plugin
