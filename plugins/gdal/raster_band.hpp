// The one band of a .ryk dataset. A GDAL block is one 512 x 512 superblock:
// IReadBlock decodes exactly that superblock. A full-resolution read that
// spans several blocks decodes them on the dataset's workers, a run of blocks
// of one block row at a time: where none of the run is cached yet, straight
// into the caller's buffer (blocks the read covers only in part also go to
// GDAL's block cache, for the reads beside it); otherwise the missing blocks
// go to the cache and GDAL copies the window out of it. Each run starts on the
// workers the run before leaves idle, and a scan's reads start the run below
// them (read_ahead.hpp).
#pragma once

#include <gdal_pam.h>

#include "read_ahead.hpp"
#include "superblock_strip.hpp"

namespace ryk::gdal_plugin {

class RykDataset;

class RykRasterBand final : public GDALPamRasterBand {
public:
    RykRasterBand(RykDataset* dataset, GDALDataType type);

    double GetNoDataValue(int* has_nodata = nullptr) override;

protected:
    CPLErr IReadBlock(int block_col, int block_row, void* data) override;
    CPLErr IRasterIO(GDALRWFlag rw, int x, int y, int width, int height, void* data, int buffer_width,
                     int buffer_height, GDALDataType buffer_type, GSpacing pixel_space, GSpacing line_space,
                     GDALRasterIOExtraArg* extra) override;

private:
    RykDataset& ryk_dataset();
    /// Whether GDAL's cache holds a block of `run`.
    bool any_cached(BlockRun const& run);
    /// Decodes, on the dataset's workers, the blocks of `run` that the cache
    /// lacks, and puts them in the cache.
    void prefetch(BlockRun const& run);
    /// Reads the window [x0, x1) x [y0, y1), which lies in `run`, into `out`
    /// (the buffer's spacing), and starts `next` (may be null) ahead.
    CPLErr read_run(BlockRun const& run, BlockRun const* next, int x0, int y0, int x1, int y1, GByte* out,
                    GDALDataType buffer_type, GSpacing pixel_space, GSpacing line_space);
};

}  // namespace ryk::gdal_plugin
