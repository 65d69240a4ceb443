// Terrain raster model: georeferencing, floating-point rasters and the
// quantized integer grid that the codec compresses, with the conversions
// between them and the NoData inpainting.
//
// Thread safety: every function here is re-entrant; concurrent calls on
// different grids are safe, calls that modify one grid must not overlap with
// other uses of it.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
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

/// A non-owning view of a floating-point elevation raster: width * height
/// samples, row-major, owned by the caller and outliving the view.
struct TerrainView {
    const double* data = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    GeoTransform transform;
    std::optional<double> nodata;  ///< empty when the source declares none
    std::string wkt_projection;    ///< owned copy; empty when the source has none
};

/// An owned floating-point raster (from io::read_gdal or terrain::dequantize).
struct TerrainRaster {
    GeoTransform transform;
    std::optional<double> nodata;
    std::string wkt_projection;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<double> data;  ///< width * height samples, row-major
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

/// Quantizes every sample to round(v * (1 / precision)), ties away from zero.
/// NaN and infinite samples are never elevations: they get mask 1 and value
/// 0, as does a sample equal to view.nodata (when view.nodata is NaN, every
/// NaN sample is NoData). When `nonfinite_nodata` is not null it receives the
/// number of NaN or infinite samples that the NoData value did not already
/// declare: a caller writing a raster without a NoData value must then
/// record one (NaN). No inpainting. The precision is not checked (the caller
/// ensures it is > 0).
/// Throws std::invalid_argument when a valid sample's quantized value does
/// not fit in int32 ("Value V at pixel (C, R) does not fit in a 32-bit
/// integer at precision P: use precision Q or coarser, or, if it is a fill
/// value, declare it as the raster's NoData value"), std::runtime_error when
/// width * height >= 2^32 and std::invalid_argument when data is null for a
/// non-empty view; nothing is allocated before the last two checks.
IntGrid quantize_pixels(const TerrainView& view, double precision, uint64_t* nonfinite_nodata = nullptr);

/// quantize_pixels, then inpaint when view.nodata is present or a NaN or
/// infinite sample became NoData.
IntGrid quantize(const TerrainView& view, double precision, uint64_t* nonfinite_nodata = nullptr);

/// Converts grid rows [row_start, row_start + row_count) into out (room for
/// row_count * width doubles): the NoData value where nodata is present and
/// the mask byte is non-zero, value * precision everywhere else. An empty
/// mask means no NoData pixel.
/// Throws std::invalid_argument when the row range leaves the grid or the
/// grid's vectors do not match its dimensions.
void dequantize_rows(const IntGrid& grid, uint32_t row_start, uint32_t row_count,
                     double precision, std::optional<double> nodata, double* out);

/// The whole grid as a raster with the given transform and NoData value and an
/// empty projection. Throws like dequantize_rows.
TerrainRaster dequantize(const IntGrid& grid, double precision, std::optional<double> nodata,
                         GeoTransform transform);

/// The sample types a decoded grid can be written as (GDAL's names: Int16,
/// UInt16, Int32, Float32, Float64).
enum class SampleType : uint8_t { int16, uint16, int32, float32, float64 };

/// GDAL's name of the type, e.g. "Int16".
const char* sample_type_name(SampleType type) noexcept;
/// Bytes per sample.
std::size_t sample_type_size(SampleType type) noexcept;
/// The type named `name` (GDAL's names above, exact case). Throws
/// std::invalid_argument "output type must be one of Int16, UInt16, Int32,
/// Float32, Float64".
SampleType parse_sample_type(const std::string& name);

/// Checks that `type` holds what dequantize_rows gives for the whole grid:
/// every value, converted as dequantize_rows_as converts it (to the nearest
/// integer, ties away from zero, or to the nearest float), within the type's
/// range and within precision / 2 of the value; and the NoData value, when
/// given, exactly (NaN only in the floating-point types). Throws
/// std::invalid_argument naming the NoData value or the first value (in row
/// order, with its row and column in the grid, rows counted from `first_row`
/// when the grid holds rows of a larger one) that does not fit.
void require_fits(const IntGrid& grid, double precision, std::optional<double> nodata, SampleType type,
                  uint32_t first_row = 0);

/// The NoData check of require_fits alone: throws its std::invalid_argument
/// when `nodata` is given and `type` cannot hold it exactly.
void require_nodata_fits(std::optional<double> nodata, SampleType type);

/// The first of Int16, UInt16, Int32, Float32, Float64 that holds every value
/// of the grid exactly (the converted value equals it) and the NoData value.
SampleType smallest_exact_type(const IntGrid& grid, double precision, std::optional<double> nodata);

/// For each SampleType, in the enum's order, whether it holds every value of
/// the grid exactly and the NoData value: what smallest_exact_type decides
/// from, for a caller that sees a large grid a stripe of rows at a time (a type
/// holds the whole grid when it holds every stripe).
std::array<bool, 5> exact_types(const IntGrid& grid, double precision, std::optional<double> nodata);

/// smallest_exact_type decided from the smallest and largest quantized value
/// alone (`any` false: no valid value), without the values between: the type
/// smallest_exact_type gives for any grid with these extremes, or none where
/// the extremes cannot tell (a precision that is not a whole number or a
/// short binary fraction, whose values in between may or may not fit).
std::optional<SampleType> smallest_exact_type(int32_t min, int32_t max, bool any, double precision,
                                              std::optional<double> nodata);

/// dequantize_rows converted to `type` (row_count * width samples of
/// sample_type_size(type) bytes at out). Values that require_fits would reject
/// are clamped to the type's range; check first. Throws like dequantize_rows.
void dequantize_rows_as(const IntGrid& grid, uint32_t row_start, uint32_t row_count, double precision,
                        std::optional<double> nodata, SampleType type, void* out);

/// The window of `width` x `height` pixels at (x, y) of the grid, converted
/// as dequantize_rows_as converts it: each of its rows to `width` samples of
/// `type` at out + r * out_row_bytes. Returns the index in the grid (y * grid
/// width + x) of the window's first pixel, in row order, whose value
/// require_fits would reject, or -1 (always -1 for Float64); the NoData value
/// itself is not checked here (require_nodata_fits). Throws
/// std::invalid_argument when the grid's vectors do not match its size or the
/// window reaches outside the grid. Safe to call concurrently on disjoint
/// windows of one grid.
int64_t dequantize_window_as(const IntGrid& grid, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                             double precision, std::optional<double> nodata, SampleType type, void* out,
                             std::size_t out_row_bytes);

/// Replaces the value of every NoData pixel by a fill grown ring by ring from
/// the valid pixels: each ring takes the truncated mean of its already known
/// 4-neighbours. The mask is not changed; a grid without NoData pixels, or
/// with no valid pixel, is left as it is. Linear in the number of pixels.
/// Throws std::invalid_argument when the vectors do not hold width * height
/// entries or the grid holds 2^32 pixels or more.
void inpaint(IntGrid& grid);

}  // namespace ryk::terrain
