// Quantization of floating-point rasters into the integer grid and back.
#include <cstddef>
#include <stdexcept>
#include <string>

#include "ryk/terrain.hpp"
#include "terrain/grid_limits.hpp"
#include "terrain/quantize_kernel.hpp"

namespace ryk::terrain {

IntGrid quantize_pixels(const TerrainView& view, double precision) {
    detail::require_grid_size(view.width, view.height, "");
    const size_t n = static_cast<size_t>(view.width) * view.height;
    if (n != 0 && view.data == nullptr) throw std::invalid_argument("quantize: view has no data");

    IntGrid grid;
    grid.width = view.width;
    grid.height = view.height;
    grid.values.resize(n);
    grid.nodata_mask.resize(n);
    // Multiplying by the reciprocal (never dividing) is part of the format: the
    // two differ in the last bit for many precisions, which moves rounding ties.
    const double reciprocal = 1.0 / precision;
    detail::quantize_span(view.data, n, reciprocal, detail::NodataTest(view.nodata), grid.values.data(),
                          grid.nodata_mask.data());
    return grid;
}

IntGrid quantize(const TerrainView& view, double precision) {
    IntGrid grid = quantize_pixels(view, precision);
    if (view.nodata) inpaint(grid);
    return grid;
}

void dequantize_rows(const IntGrid& grid, uint32_t row_start, uint32_t row_count, double precision,
                     std::optional<double> nodata, double* out) {
    const uint64_t pixels = static_cast<uint64_t>(grid.width) * grid.height;
    if (grid.values.size() != pixels || (!grid.nodata_mask.empty() && grid.nodata_mask.size() != pixels))
        throw std::invalid_argument("dequantize: grid vectors do not match its dimensions");
    if (static_cast<uint64_t>(row_start) + row_count > grid.height)
        throw std::invalid_argument("dequantize: rows " + std::to_string(row_start) + " + " +
                                    std::to_string(row_count) + " exceed the grid height " +
                                    std::to_string(grid.height));
    const size_t width = grid.width;
    const size_t count = width * row_count;
    if (count == 0) return;
    if (out == nullptr) throw std::invalid_argument("dequantize: output buffer is null");

    const size_t first = static_cast<size_t>(row_start) * width;
    const int32_t* values = grid.values.data() + first;
    if (nodata && !grid.nodata_mask.empty()) {
        const uint8_t* mask = grid.nodata_mask.data() + first;
        const double nd = *nodata;
        for (size_t i = 0; i < count; ++i)
            out[i] = mask[i] != 0 ? nd : static_cast<double>(values[i]) * precision;
    } else {
        for (size_t i = 0; i < count; ++i) out[i] = static_cast<double>(values[i]) * precision;
    }
}

TerrainRaster dequantize(const IntGrid& grid, double precision, std::optional<double> nodata,
                         GeoTransform transform) {
    TerrainRaster raster;
    raster.transform = transform;
    raster.nodata = nodata;
    raster.width = grid.width;
    raster.height = grid.height;
    // Checked here too so that a grid claiming absurd dimensions allocates nothing.
    if (grid.values.size() != static_cast<uint64_t>(grid.width) * grid.height)
        throw std::invalid_argument("dequantize: grid vectors do not match its dimensions");
    raster.data.resize(grid.values.size());
    dequantize_rows(grid, 0, grid.height, precision, nodata, raster.data.data());
    return raster;
}

}  // namespace ryk::terrain
