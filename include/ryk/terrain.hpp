// Terrain raster model: georeferencing, floating-point rasters and the
// quantized integer grid that the codec compresses.
#pragma once

#include <cstdint>
#include <vector>

namespace ryk {

/// GDAL's six affine coefficients, in GDAL order. Pixel (col, row) lies at
/// x = origin_x + col * pixel_width + row * rotation_x,
/// y = origin_y + col * rotation_y + row * pixel_height.
struct GeoTransform {
    double origin_x = 0.0;
    double pixel_width = 1.0;
    double rotation_x = 0.0;
    double origin_y = 0.0;
    double rotation_y = 0.0;
    double pixel_height = 1.0;
};

}  // namespace ryk

namespace ryk::terrain {

/// The quantized terrain. `values` and `nodata_mask` are row-major, pixel
/// (col, row) at row * width + col. A mask byte that is non-zero marks NoData;
/// a NoData pixel still holds a value (0 after quantization, its inpainted
/// fill afterwards). A grid holds fewer than 2^32 pixels.
struct IntGrid {
    std::vector<int32_t> values;
    std::vector<uint8_t> nodata_mask;
    uint32_t width = 0;
    uint32_t height = 0;
};

}  // namespace ryk::terrain
