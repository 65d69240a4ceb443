// The one band of a .ryk dataset. A GDAL block is one 512 x 512 superblock:
// IReadBlock decodes exactly that superblock (but see resampled reads below).
// A full-resolution read that spans several blocks decodes them on the
// dataset's workers, a run of blocks of one block row at a time: where none
// of the run is cached yet, straight into the caller's buffer (blocks the read
// covers only in part also go to GDAL's block cache, for the reads beside it);
// otherwise the missing blocks go to the cache and GDAL copies the window out
// of it. Each run starts on the workers the run before leaves idle, and a
// scan's reads start the run below them (read_ahead.hpp). GDAL resamples out
// of its block cache: during a resampled read, the first block it asks for of
// a run decodes the whole run into the cache the same way; so does a block
// asked for right after the one before it in row-major order, as statistics
// and checksums walk the blocks.
#pragma once

#include <gdal_pam.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "read_ahead.hpp"
#include "superblock_strip.hpp"

namespace ryk::gdal_plugin {

class RykDataset;

class RykRasterBand final : public GDALPamRasterBand {
public:
    RykRasterBand(RykDataset* dataset, GDALDataType type);

    double GetNoDataValue(int* has_nodata = nullptr) override;
    /// The file's own overview levels; GDAL's external ones when it has none.
    int GetOverviewCount() override;
    GDALRasterBand* GetOverview(int level) override;
    /// From the value ranges the directory records, without decoding; GDAL's
    /// own answer (a decode) for files without them.
    double GetMinimum(int* success = nullptr) override;
    double GetMaximum(int* success = nullptr) override;
    CPLErr ComputeRasterMinMax(int approx_ok, double* min_max) override;

protected:
    CPLErr IReadBlock(int block_col, int block_row, void* data) override;
    CPLErr IRasterIO(GDALRWFlag rw, int x, int y, int width, int height, void* data, int buffer_width,
                     int buffer_height, GDALDataType buffer_type, GSpacing pixel_space, GSpacing line_space,
                     GDALRasterIOExtraArg* extra) override;

private:
    RykDataset& ryk_dataset();
    /// The smallest and largest valid elevation, from the directory's value
    /// ranges; none without them or without a valid pixel.
    std::optional<std::pair<double, double>> recorded_range();
    /// Whether GDAL's cache holds a block of `run`.
    bool any_cached(BlockRun const& run);
    /// A resampled read in progress: its blocks, and the blocks per run.
    struct Resampling {
        int first_col, last_col, first_row, last_row, run;
        bool covers(int col, int row) const {
            return first_col <= col && col <= last_col && first_row <= row && row <= last_row;
        }
    };

    /// Puts the blocks of `blocks` (the strip's blocks) for which wanted(column)
    /// holds in the cache, and block `own_col` (if any) into `own`.
    void store_blocks(SuperblockStrip& strip, BlockRun const& blocks, std::function<bool(int)> const& wanted,
                      int own_col = -1, void* own = nullptr);
    /// Blocks per run of a read `columns` blocks wide: they fill at most a
    /// quarter of GDAL's cache, so no block is evicted before it is used.
    int run_blocks(int columns) const;
    /// Whether block (col, row) comes right after the last block read, in
    /// row-major order: a scan (statistics, checksums) reading block by block.
    bool scans_on_from(int col, int row) const;
    /// Decodes `run` (with `next` ahead) on the workers when none of its blocks
    /// but `col` is cached: block `col` into `data`, the others into the cache.
    /// False, doing nothing, otherwise.
    bool decode_into_cache(BlockRun const& run, BlockRun const* next, int col, void* data);
    /// Block (col, row) of the resampled read into `data`, through the run of
    /// the read that holds it (decode_into_cache).
    bool read_from_run(int col, int row, void* data);
    /// Block (col, row) of a scan into `data`, through a run from it to the
    /// right (decode_into_cache).
    bool read_from_scan(int col, int row, void* data);
    /// Decodes, on the dataset's workers, the blocks of `run` that the cache
    /// lacks, and puts them in the cache.
    void prefetch(BlockRun const& run);
    /// Starts `next` (may be null) ahead when none of its blocks is cached.
    void start_ahead(BlockRun const* next);
    /// `run` decoded whole (taken from the read-ahead when started there),
    /// with `next` started on the workers it left idle.
    std::unique_ptr<PendingRun> decode_run(BlockRun const& run, BlockRun const* next);
    /// Puts every block of `run` in the cache, and starts `next` ahead.
    void fill_cache(BlockRun const& run, BlockRun const* next);
    /// Reads the window [x0, x1) x [y0, y1), which lies in `run`, into `out`
    /// (the buffer's spacing), and starts `next` (may be null) ahead.
    CPLErr read_run(BlockRun const& run, BlockRun const* next, int x0, int y0, int x1, int y1, GByte* out,
                    GDALDataType buffer_type, GSpacing pixel_space, GSpacing line_space);

    std::optional<Resampling> resampling_;
    std::optional<std::pair<int, int>> last_block_;  ///< (column, row) of the last block IReadBlock gave
};

}  // namespace ryk::gdal_plugin
