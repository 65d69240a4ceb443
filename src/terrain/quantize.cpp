// Quantization of floating-point rasters into the integer grid and back.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "ryk/terrain.hpp"
#include "terrain/grid_limits.hpp"
#include "terrain/quantize_kernel.hpp"

namespace ryk::terrain {
namespace detail {
namespace {

// Shortest text that reads back as the same double: plain digits from 1e-4
// to 1e15, scientific notation beyond (a float's -3.4e38 fill has 39 digits).
std::string number_text(double v) {
    // 64 bytes hold either form: at most 17 significant digits plus a sign, a point and a few
    // leading zeros or an exponent, so the error code of to_chars is not needed.
    char buffer[64];
    const double a = std::fabs(v);
    const auto format = a == 0.0 || (a >= 1e-4 && a < 1e15) ? std::chars_format::fixed : std::chars_format::general;
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v, format).ptr;
    return std::string(buffer, end);
}

// The smallest precision of two significant digits at which every valid
// sample (largest magnitude max_abs) quantizes inside int32.
double smallest_fitting_precision(double max_abs) {
    // For max_abs = 1e10, p is about 4.6566, exponent is -1 and power 10, so digits starts at
    // ceil(46.566) = 47 and the first candidate is 4.7.
    double p = max_abs / 2147483647.0;
    // Zero, NaN and infinity have no usable logarithm; they go back unchanged and
    // throw_out_of_range then leaves the suggestion out of its message.
    if (!(p > 0.0) || !std::isfinite(p)) return p;
    // Two significant digits: digits x 10^exponent, divided when the exponent
    // is negative so that 14 x 10^-1 reads 1.4, not 1.4000000000000001.
    const double exponent = std::floor(std::log10(p)) - 1.0;
    const double power = std::pow(10.0, std::fabs(exponent));
    double digits = std::ceil(exponent < 0 ? p * power : p / power);
    // Rounding in the division or the reciprocal can leave the first candidate just short, so the
    // digits step up by one until the test passes; the limit of 100 ends the loop in any case.
    for (int tries = 0; tries < 100; ++tries, digits += 1.0) {
        const double candidate = exponent < 0 ? digits / power : digits * power;
        // This is the same reciprocal product and bound that quantize_pixels applies, so a
        // suggested precision is not refused for this magnitude when the user tries it.
        if (!product_out_of_range(max_abs, 1.0 / candidate)) return candidate;
    }
    return p * 1.01;
}

}  // namespace

void throw_out_of_range(double value, uint64_t col, uint64_t row, double precision, double max_abs) {
    std::string message = "Value " + number_text(value) + " at pixel (" + std::to_string(col) + ", " +
                          std::to_string(row) + ") does not fit in a 32-bit integer at precision " +
                          number_text(precision) + ": ";
    // The suggestion comes from the largest valid magnitude, not from `value`: a precision that
    // only rescued this sample could fail again on a larger one.
    const double fitting = smallest_fitting_precision(max_abs);
    if (std::isfinite(fitting) && fitting > 0.0)
        message += "use precision " + number_text(fitting) + " or coarser, ";
    message += "or, if it is a fill value, declare it as the raster's NoData value";
    throw std::invalid_argument(message);
}

}  // namespace detail

IntGrid quantize_pixels(const TerrainView& view, double precision, uint64_t* nonfinite_nodata) {
    detail::require_grid_size(view.width, view.height, "");
    const size_t n = static_cast<size_t>(view.width) * view.height;
    // A null pointer is accepted for an empty view, where no sample is read.
    if (n != 0 && view.data == nullptr) throw std::invalid_argument("quantize: view has no data");

    IntGrid grid;
    grid.width = view.width;
    grid.height = view.height;
    grid.values.resize(n);
    grid.nodata_mask.resize(n);
    // Multiplying by the reciprocal (never dividing) is part of the format: the
    // two differ in the last bit for many precisions, which moves rounding ties.
    const double reciprocal = 1.0 / precision;
    const detail::NodataTest nodata(view.nodata);
    // The span is quantized to its end even when a sample does not fit, which keeps the loop free
    // of exits; the offending pixel is searched for in a second pass, on failure only.
    const detail::SpanReport report =
        detail::quantize_span(view.data, n, reciprocal, nodata, grid.values.data(), grid.nodata_mask.data());
    if (report.out_of_range) {
        // The search applies the same NoData and range tests as quantize_span, so once the flag is
        // set it finds an index below n, and the width it is divided by is not zero. Index 250 in
        // a view 100 wide is column 50, row 2.
        const size_t bad = detail::first_out_of_range(view.data, n, reciprocal, nodata);
        double max_abs = 0.0;
        for (size_t i = 0; i < n; ++i)
            if (!nodata(view.data[i])) max_abs = std::max(max_abs, std::fabs(view.data[i]));
        // This throws, so a grid with clamped values does not reach the caller.
        detail::throw_out_of_range(view.data[bad], bad % view.width, bad / view.width, precision, max_abs);
    }
    // Written on success only; after an exception the caller's counter keeps its old value.
    if (nonfinite_nodata != nullptr) *nonfinite_nodata = report.nonfinite_nodata;
    return grid;
}

IntGrid quantize(const TerrainView& view, double precision, uint64_t* nonfinite_nodata) {
    uint64_t nonfinite = 0;
    // The count goes to a local because it decides about inpainting even when the caller passes no
    // pointer.
    IntGrid grid = quantize_pixels(view, precision, &nonfinite);
    // Samples matching the declared NoData value are not in the count, hence the separate test of
    // view.nodata. When both tests fail the mask is all zero and there is nothing to fill.
    if (view.nodata || nonfinite != 0) inpaint(grid);
    if (nonfinite_nodata != nullptr) *nonfinite_nodata = nonfinite;
    return grid;
}

void dequantize_rows(const IntGrid& grid, uint32_t row_start, uint32_t row_count, double precision,
                     std::optional<double> nodata, double* out) {
    const uint64_t pixels = static_cast<uint64_t>(grid.width) * grid.height;
    // An empty mask is valid and means a grid without holes; a mask of any other wrong size is
    // refused.
    if (grid.values.size() != pixels || (!grid.nodata_mask.empty() && grid.nodata_mask.size() != pixels))
        throw std::invalid_argument("dequantize: grid vectors do not match its dimensions");
    // Added in 64 bits: row 4294967295 plus 2 rows would wrap to 1 in 32 bits and pass.
    if (static_cast<uint64_t>(row_start) + row_count > grid.height)
        throw std::invalid_argument("dequantize: rows " + std::to_string(row_start) + " + " +
                                    std::to_string(row_count) + " exceed the grid height " +
                                    std::to_string(grid.height));
    const size_t width = grid.width;
    const size_t count = width * row_count;
    if (count == 0) return;
    if (out == nullptr) throw std::invalid_argument("dequantize: output buffer is null");

    // Only the source is offset by row_start; out[0] is the first pixel of that row, so `out`
    // needs room for just row_count rows.
    const size_t first = static_cast<size_t>(row_start) * width;
    const int32_t* values = grid.values.data() + first;
    // Without a NoData value masked pixels are written like the others, from the value the grid
    // stores for them, such as the one inpaint put there.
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
    // For an empty grid data() may be null, which is fine because dequantize_rows returns on a
    // zero count before it looks at the pointer.
    dequantize_rows(grid, 0, grid.height, precision, nodata, raster.data.data());
    return raster;
}

}  // namespace ryk::terrain
