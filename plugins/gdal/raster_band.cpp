#include "raster_band.hpp"

#include <algorithm>
#include <cstdint>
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

CPLErr RykRasterBand::IReadBlock(int block_col, int block_row, void* data) {
    return guarded(CE_Failure, [&] {
        CPLDebug("RYK", "decoding block (%d, %d)", block_col, block_row);
        SuperblockStrip strip;
        strip.decode(ryk_dataset().reader(), block_col, block_col, block_row, 1);
        void* const target[1] = {data};
        strip.store(target, eDataType, ryk_dataset().nodata());
        return CE_None;
    });
}

void RykRasterBand::prefetch(int first, int last, int row, SuperblockStrip& strip) {
    std::vector<bool> missing(static_cast<std::size_t>(last - first + 1), false);
    int lo = last + 1, hi = first - 1;
    for (int c = first; c <= last; ++c) {
        if (GDALRasterBlock* block = TryGetLockedBlockRef(c, row)) {
            block->DropLock();
            continue;
        }
        missing[static_cast<std::size_t>(c - first)] = true;
        lo = std::min(lo, c);
        hi = std::max(hi, c);
    }
    if (lo > hi) return;

    CPLDebug("RYK", "decoding blocks %d to %d of block row %d", lo, hi, row);
    strip.decode(ryk_dataset().reader(), lo, hi, row, ryk_dataset().threads());
    // From here nothing throws, so no half-filled block is ever left in the cache.
    std::vector<GDALRasterBlock*> blocks(static_cast<std::size_t>(hi - lo + 1), nullptr);
    std::vector<void*> targets(blocks.size(), nullptr);
    for (int c = lo; c <= hi; ++c) {
        if (!missing[static_cast<std::size_t>(c - first)]) continue;
        const std::size_t k = static_cast<std::size_t>(c - lo);
        blocks[k] = GetLockedBlockRef(c, row, TRUE);  // a new cache entry, filled below
        if (blocks[k] != nullptr) targets[k] = blocks[k]->GetDataRef();
    }
    strip.store(targets, eDataType, ryk_dataset().nodata());
    for (GDALRasterBlock* block : blocks)
        if (block != nullptr) block->DropLock();
}

CPLErr RykRasterBand::read_run(int first, int last, int row, int x0, int y0, int x1, int y1, GByte* out,
                               GDALDataType buffer_type, GSpacing pixel_space, GSpacing line_space,
                               SuperblockStrip& strip) {
    bool any_cached = false;
    for (int c = first; c <= last && !any_cached; ++c) {
        if (GDALRasterBlock* block = TryGetLockedBlockRef(c, row)) {
            block->DropLock();
            any_cached = true;
        }
    }
    if (any_cached) {
        if (!guarded(false, [&] {
                prefetch(first, last, row, strip);
                return true;
            }))
            return CE_Failure;
        GDALRasterIOExtraArg extra;
        INIT_RASTERIO_EXTRA_ARG(extra);
        return GDALPamRasterBand::IRasterIO(GF_Read, x0, y0, x1 - x0, y1 - y0, out, x1 - x0, y1 - y0, buffer_type,
                                            pixel_space, line_space, &extra);
    }

    return guarded(CE_Failure, [&] {
        CPLDebug("RYK", "decoding blocks %d to %d of block row %d into the caller's buffer", first, last, row);
        strip.decode(ryk_dataset().reader(), first, last, row, ryk_dataset().threads());
        // From here nothing throws. A block the window covers only in part is cached.
        const int64_t top = int64_t{row} * kBlockSide, bottom = std::min<int64_t>(top + kBlockSide, nRasterYSize);
        std::vector<GDALRasterBlock*> blocks(static_cast<std::size_t>(last - first + 1), nullptr);
        std::vector<void*> targets(blocks.size(), nullptr);
        for (int c = first; c <= last; ++c) {
            const int64_t left = int64_t{c} * kBlockSide, right = std::min<int64_t>(left + kBlockSide, nRasterXSize);
            if (x0 <= left && right <= x1 && y0 <= top && bottom <= y1) continue;
            const std::size_t k = static_cast<std::size_t>(c - first);
            blocks[k] = GetLockedBlockRef(c, row, TRUE);
            if (blocks[k] != nullptr) targets[k] = blocks[k]->GetDataRef();
        }
        strip.store(targets, eDataType, ryk_dataset().nodata());
        for (GDALRasterBlock* block : blocks)
            if (block != nullptr) block->DropLock();
        strip.copy_window(static_cast<int>(x0 - int64_t{first} * kBlockSide), static_cast<int>(y0 - top), x1 - x0,
                          y1 - y0, out, buffer_type, pixel_space, line_space, ryk_dataset().nodata());
        return CE_None;
    });
}

CPLErr RykRasterBand::IRasterIO(GDALRWFlag rw, int x, int y, int width, int height, void* data, int buffer_width,
                                int buffer_height, GDALDataType buffer_type, GSpacing pixel_space,
                                GSpacing line_space, GDALRasterIOExtraArg* extra) {
    const int first_col = x / kBlockSide, last_col = (x + width - 1) / kBlockSide;
    const int first_row = y / kBlockSide, last_row = (y + height - 1) / kBlockSide;
    const bool several_blocks = width > 0 && height > 0 && (first_col != last_col || first_row != last_row);
    if (rw != GF_Read || buffer_width != width || buffer_height != height || !several_blocks)
        return GDALPamRasterBand::IRasterIO(rw, x, y, width, height, data, buffer_width, buffer_height,
                                            buffer_type, pixel_space, line_space, extra);

    // A row of blocks at a time, in runs that fill at most a quarter of GDAL's
    // block cache, so no block is evicted before it is copied out.
    const GIntBig block_bytes = GIntBig{kBlockSide} * kBlockSide * GDALGetDataTypeSizeBytes(eDataType);
    const int columns = last_col - first_col + 1;
    const int run = static_cast<int>(std::clamp<GIntBig>(GDALGetCacheMax64() / 4 / block_bytes, 1, columns));
    const int runs_per_row = (columns + run - 1) / run;
    const double total = double(runs_per_row) * (last_row - first_row + 1);
    SuperblockStrip strip;  // one set of buffers for every run
    int done = 0;
    for (int row = first_row; row <= last_row; ++row) {
        for (int c0 = first_col; c0 <= last_col; c0 += run) {
            const int c1 = std::min(last_col, c0 + run - 1);
            // A run's far edge may lie past INT_MAX on the widest rasters: clamp in 64 bits.
            const auto edge = [](int block) { return int64_t{block} * kBlockSide; };
            const int x0 = static_cast<int>(std::max<int64_t>(x, edge(c0)));
            const int x1 = static_cast<int>(std::min<int64_t>(int64_t{x} + width, edge(c1 + 1)));
            const int y0 = static_cast<int>(std::max<int64_t>(y, edge(row)));
            const int y1 = static_cast<int>(std::min<int64_t>(int64_t{y} + height, edge(row + 1)));
            GByte* out = static_cast<GByte*>(data) + (y0 - y) * line_space + (x0 - x) * pixel_space;
            const CPLErr error = read_run(c0, c1, row, x0, y0, x1, y1, out, buffer_type, pixel_space, line_space, strip);
            if (error != CE_None) return error;
            ++done;
            if (extra != nullptr && extra->pfnProgress != nullptr &&
                !extra->pfnProgress(done / total, "", extra->pProgressData)) {
                CPLError(CE_Failure, CPLE_UserInterrupt, "User terminated");
                return CE_Failure;
            }
        }
    }
    return CE_None;
}

}  // namespace ryk::gdal_plugin
