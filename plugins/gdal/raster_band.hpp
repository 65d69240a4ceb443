// The one band of a .ryk dataset. A GDAL block is one 512 x 512 superblock:
// IReadBlock decodes exactly that superblock. A read that spans several
// blocks first decodes the blocks it meets that are not cached yet on the
// dataset's workers, a row of blocks at a time, and then lets GDAL copy them
// out of its block cache, so the result is the same as block by block.
#pragma once

#include <gdal_pam.h>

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
    void prefetch(int first, int last, int row);
};

}  // namespace ryk::gdal_plugin
