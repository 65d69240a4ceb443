// The one band of a .ryk dataset. A GDAL block is one 512 x 512 superblock:
// IReadBlock decodes exactly that superblock. A full-resolution read that
// spans several blocks decodes them on the dataset's workers, a run of blocks
// of one block row at a time: where none of the run is cached yet, straight
// into the caller's buffer (blocks the read covers only in part also go to
// GDAL's block cache, for the reads beside it); otherwise the missing blocks
// go to the cache and GDAL copies the window out of it.
#pragma once

#include <gdal_pam.h>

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
    /// Decodes, on the dataset's workers, the blocks of columns first .. last
    /// of block `row` that the cache lacks, and puts them in the cache.
    void prefetch(int first, int last, int row, SuperblockStrip& strip);
    /// Reads the window [x0, x1) x [y0, y1), which lies in block columns
    /// first .. last of block `row`, into `out` (the buffer's spacing).
    CPLErr read_run(int first, int last, int row, int x0, int y0, int x1, int y1, GByte* out,
                    GDALDataType buffer_type, GSpacing pixel_space, GSpacing line_space, SuperblockStrip& strip);
};

}  // namespace ryk::gdal_plugin
