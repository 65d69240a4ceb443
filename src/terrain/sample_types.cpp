// Writing a decoded grid as a narrower sample type: the conversion, and the
// check that every value survives it to within half a precision step.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ryk/terrain.hpp"

namespace ryk::terrain {
namespace {

// Grids are converted in strips of this many rows so that the intermediate doubles stay small: at
// a width of 10000 a strip takes about 20 MB, whatever the height.
constexpr uint32_t kStripRows = 256;

// 15 significant digits: a decoded value is a multiple of the precision,
// computed in float64, and its last digits are only rounding noise.
std::string readable(double v) {
    // The longest %.15g text has a sign, 15 digits, a point and an exponent such as e+308, 22
    // characters in all, so nothing is cut off.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

template <typename T>
T to_integer(double v) noexcept {
    // Both limits are exact in double, since T has at most 32 bits here.
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    // Rounds, then clamps, because casting a double outside T's range is undefined. For int16_t
    // 40000 gives 32767; for uint16_t -0.4 rounds to -0.0 and gives 0. Clamping is silent here:
    // value_fits detects it by comparing the result with v.
    const double r = std::round(v);  // ties away from zero
    if (!(r >= lo)) return std::numeric_limits<T>::min();  // also NaN
    if (r > hi) return std::numeric_limits<T>::max();
    return static_cast<T>(r);
}

// Clamps to the finite float range, infinities included, because narrowing a double beyond it is
// undefined. NaN fails both comparisons and stays NaN, which nodata_fits relies on when it accepts
// NaN for Float32.
float to_float(double v) noexcept {
    constexpr double hi = std::numeric_limits<float>::max();
    if (v > hi) return std::numeric_limits<float>::max();
    if (v < -hi) return std::numeric_limits<float>::lowest();
    return static_cast<float>(v);
}

/// The value `type` holds for v, back in double (exact: every type here is a subset of double).
double converted(double v, SampleType type) noexcept {
    switch (type) {
        case SampleType::int16: return to_integer<int16_t>(v);
        case SampleType::uint16: return to_integer<uint16_t>(v);
        case SampleType::int32: return to_integer<int32_t>(v);
        case SampleType::float32: return to_float(v);
        case SampleType::float64: return v;
    }
    return v;
}

bool value_fits(double v, SampleType type, double tolerance) noexcept {
    if (type == SampleType::float64) return true;
    if (!std::isfinite(v)) return false;  // only a NoData value is ever not finite
    // The test is a round trip: 12.3 becomes 12 as Int16, an error of 0.3, which a tolerance of
    // 0.05 (precision 0.1) refuses. A tolerance of 0 demands an exact value.
    const double back = converted(v, type);
    // A value beyond the float range was clamped to the largest float. It is refused whatever the
    // tolerance, since a very coarse precision could otherwise let the clamped result pass.
    if (type == SampleType::float32 && std::fabs(back) == static_cast<double>(std::numeric_limits<float>::max()) &&
        std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()))
        return false;
    return std::fabs(back - v) <= tolerance;
}

bool nodata_fits(double nd, SampleType type) noexcept {
    if (type == SampleType::float64) return true;
    // NaN needs its own branch because it never equals itself, so the comparison below would
    // refuse it for Float32 too. The integer types have no NaN.
    if (std::isnan(nd)) return type == SampleType::float32;
    // No tolerance here: NoData is recognised by equality, so a rounded value would no longer
    // match. -9999 fits Int16 but not UInt16, where it clamps to 0. Infinities are refused for the
    // narrower types, as converted clamps them.
    return std::isfinite(nd) && converted(nd, type) == nd;
}

/// Index of the first pixel whose value does not fit within `tolerance`, or -1.
int64_t first_misfit(const IntGrid& grid, double precision, std::optional<double> nodata, SampleType type,
                     double tolerance) {
    // Float64 holds each decoded value as it is, and a grid of width 0 has no pixels, so neither
    // needs a scan.
    if (type == SampleType::float64 || grid.width == 0) return -1;
    std::vector<double> strip(std::size_t{grid.width} * std::min(kStripRows, grid.height));
    for (uint32_t row = 0; row < grid.height; row += kStripRows) {
        const uint32_t rows = std::min(kStripRows, grid.height - row);
        dequantize_rows(grid, row, rows, precision, nodata, strip.data());
        const std::size_t n = std::size_t{rows} * grid.width;
        const std::size_t first = std::size_t{row} * grid.width;
        // The mask counts only along with a NoData value, as in dequantize_rows. Without one,
        // masked pixels are written from their stored values and must be checked too.
        const uint8_t* mask = nodata && !grid.nodata_mask.empty() ? grid.nodata_mask.data() + first : nullptr;
        for (std::size_t i = 0; i < n; ++i) {
            if (mask != nullptr && mask[i] != 0) continue;  // the NoData value, checked once
            // The index is relative to the whole grid in raster order, not to the strip, so
            // callers can split it into row and column by the grid width.
            if (!value_fits(strip[i], type, tolerance)) return static_cast<int64_t>(first + i);
        }
    }
    return -1;
}

template <typename T>
void convert_span(const double* in, std::size_t n, void* out, SampleType type) {
    T* o = static_cast<T*>(out);
    // converted has already rounded and clamped to `type`, so the cast is in range as long as T is
    // the C++ type that belongs to `type`.
    for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<T>(converted(in[i], type));
}

// One row of a window: each sample as dequantize_rows_as writes it, and the
// first that first_misfit would report (when `misfit` is still -1). The
// value is computed once for both, without the strip of doubles.
template <typename T, SampleType kType>
void convert_row(const int32_t* values, const uint8_t* mask, std::size_t n, std::size_t index, double precision,
                 double nd, double tolerance, T* out, int64_t& misfit) {
    for (std::size_t i = 0; i < n; ++i) {
        if (mask != nullptr && mask[i] != 0) {
            // The NoData value is written without a check and cannot set `misfit`; whether it is
            // exact in this type is for require_nodata_fits to decide.
            out[i] = static_cast<T>(converted(nd, kType));
            continue;
        }
        const double v = static_cast<double>(values[i]) * precision;
        // Writing continues after a misfit, with the converted and possibly clamped value, so the
        // row is filled completely either way.
        out[i] = static_cast<T>(converted(v, kType));
        // Testing `misfit < 0` first keeps the earliest index across rows and skips the costlier
        // check once one is found. For Float64 the check is compiled out.
        if constexpr (kType != SampleType::float64)
            if (misfit < 0 && !value_fits(v, kType, tolerance)) misfit = static_cast<int64_t>(index + i);
    }
}

template <typename T, SampleType kType>
int64_t convert_window(const IntGrid& grid, uint32_t x, uint32_t y, uint32_t width, uint32_t height, double precision,
                       std::optional<double> nodata, unsigned char* out, std::size_t out_row_bytes) {
    // Masked pixels take the NoData value only when there is one; without it
    // their values are converted (and checked) like any other.
    const bool masked = nodata && !grid.nodata_mask.empty();
    // The 0.0 is a placeholder that reaches no pixel: without a NoData value convert_row gets a
    // null mask.
    const double nd = nodata.value_or(0.0);
    int64_t misfit = -1;
    for (uint32_t r = 0; r < height; ++r) {
        // Start of the row in the grid: with a grid width of 1000, x = 20, y = 3 and r = 2 this is
        // 5 x 1000 + 20 = 5020. The sum y + r cannot wrap because dequantize_window_as has checked
        // y + height against the grid height.
        const std::size_t first = std::size_t{y + r} * grid.width + x;
        // Output rows lie out_row_bytes apart, which may exceed the window's own row size; the
        // bytes in between are left untouched. Each row start must be aligned for T.
        convert_row<T, kType>(grid.values.data() + first, masked ? grid.nodata_mask.data() + first : nullptr, width,
                              first, precision, nd, precision / 2, reinterpret_cast<T*>(out + r * out_row_bytes),
                              misfit);
    }
    return misfit;
}

}  // namespace

// parse_sample_type compares against these spellings, so changing one also changes which names are
// accepted as input.
const char* sample_type_name(SampleType type) noexcept {
    switch (type) {
        case SampleType::int16: return "Int16";
        case SampleType::uint16: return "UInt16";
        case SampleType::int32: return "Int32";
        case SampleType::float32: return "Float32";
        case SampleType::float64: return "Float64";
    }
    return "?";
}

// dequantize_rows_as computes byte offsets from these sizes, so each must equal the size of the
// C++ type that convert_span is given for it.
std::size_t sample_type_size(SampleType type) noexcept {
    switch (type) {
        case SampleType::int16:
        case SampleType::uint16: return 2;
        case SampleType::int32:
        case SampleType::float32: return 4;
        case SampleType::float64: return 8;
    }
    return 8;
}

SampleType parse_sample_type(const std::string& name) {
    // The comparison is exact, so "int16" in lower case is refused.
    for (const SampleType t : {SampleType::int16, SampleType::uint16, SampleType::int32, SampleType::float32,
                               SampleType::float64})
        if (name == sample_type_name(t)) return t;
    throw std::invalid_argument("output type must be one of Int16, UInt16, Int32, Float32, Float64");
}

void require_nodata_fits(std::optional<double> nodata, SampleType type) {
    if (nodata && !nodata_fits(*nodata, type))
        throw std::invalid_argument("NoData value " + readable(*nodata) + " cannot be stored exactly as " +
                                    sample_type_name(type));
}

void require_fits(const IntGrid& grid, double precision, std::optional<double> nodata, SampleType type,
                  uint32_t first_row) {
    const char* name = sample_type_name(type);
    // Checked before the scan, because first_misfit skips masked pixels and leaves their value to
    // this test; it is also far cheaper.
    require_nodata_fits(nodata, type);
    // Half a step is the limit: at precision 0.5 the value 12.5 becomes 13 as Int16, an error of
    // 0.5 against the allowed 0.25, and is refused.
    const int64_t at = first_misfit(grid, precision, nodata, type, precision / 2);
    if (at < 0) return;
    const auto index = static_cast<std::size_t>(at);
    // The same product that dequantize_rows forms. It is right for a masked pixel too, since one
    // can be reported only when there is no NoData value.
    const double v = static_cast<double>(grid.values[index]) * precision;
    // first_row shifts the reported row when the grid is a part of a taller raster: index 2050 at
    // width 1000 with first_row 512 is row 514, column 50.
    throw std::invalid_argument("value " + readable(v) + " at row " + std::to_string(first_row + index / grid.width) +
                                ", column " + std::to_string(index % grid.width) + " does not fit " + name +
                                " within half a precision step (" + readable(precision / 2) + ")");
}

std::array<bool, 5> exact_types(const IntGrid& grid, double precision, std::optional<double> nodata) {
    std::array<bool, 5> exact{};
    for (const SampleType t : {SampleType::int16, SampleType::uint16, SampleType::int32, SampleType::float32}) {
        // The enumerator's value is the array index, so the five types must keep the values 0 to
        // 4. The tolerance of 0 asks for exact values, stricter than the half step in
        // require_fits.
        exact[static_cast<std::size_t>(t)] =
            (!nodata || nodata_fits(*nodata, t)) && first_misfit(grid, precision, nodata, t, 0.0) < 0;
    }
    exact[static_cast<std::size_t>(SampleType::float64)] = true;
    return exact;
}

SampleType smallest_exact_type(const IntGrid& grid, double precision, std::optional<double> nodata) {
    const std::array<bool, 5> exact = exact_types(grid, precision, nodata);
    // The order sets the preference between types of equal size: Int16 before UInt16, and Int32
    // before Float32.
    for (const SampleType t : {SampleType::int16, SampleType::uint16, SampleType::int32, SampleType::float32})
        if (exact[static_cast<std::size_t>(t)]) return t;
    return SampleType::float64;
}

std::optional<SampleType> smallest_exact_type(int32_t min, int32_t max, bool any, double precision,
                                              std::optional<double> nodata) {
    // Every value q x precision lies between the extremes' (monotone in q).
    // A whole-number precision makes every value a whole number, so the
    // extremes decide the integer types; precision = m x 2^e with m odd makes
    // every value exact in float when max |q| x m < 2^24.
    const double lo = static_cast<double>(min) * precision, hi = static_cast<double>(max) * precision;
    // Below 2^22 the product with any int32 stays within 2^53, so lo, hi and the values between
    // them are exact whole numbers in double.
    const bool whole = precision == std::floor(precision) && precision < 4194304.0;
    int exponent = 0;
    // Scales the significand to a whole number, which the loop halves until it is odd: 0.25 ends
    // at 1 and 0.75 at 3. 0.1 has no short binary form and ends at 3602879701896397, far above the
    // limit even for q = 1.
    double odd = std::ldexp(std::frexp(precision, &exponent), 53);
    while (odd >= 2.0 && std::fmod(odd, 2.0) == 0.0) odd /= 2.0;
    const double largest = std::max(std::fabs(static_cast<double>(min)), std::fabs(static_cast<double>(max)));
    // 16777216 is 2^24, the reach of a float's significand. With precision 0.75 (odd part 3)
    // magnitudes up to 5592405 pass, as 3 x 5592405 = 16777215.
    const bool short_fraction = largest * odd < 16777216.0;
    for (const SampleType t : {SampleType::int16, SampleType::uint16, SampleType::int32, SampleType::float32}) {
        if (nodata && !nodata_fits(*nodata, t)) continue;
        // With no valid values min and max mean nothing, and the first type that holds the NoData
        // value is enough.
        if (!any) return t;
        // An extreme that is not exact rules the type out, on the understanding that min and max
        // are values that occur in the grid.
        if (!value_fits(lo, t, 0.0) || !value_fits(hi, t, 0.0)) continue;
        const bool all_fit = t == SampleType::float32 ? short_fraction : whole;
        // With precision 0.5, min 0 and max 10 the extremes 0 and 5 are whole, but q = 1 would be
        // 0.5. Trying wider types would be wrong because this one may still be the answer; only a
        // scan of the grid can tell.
        if (!all_fit) return std::nullopt;  // this type may or may not hold the values in between
        return t;
    }
    return SampleType::float64;
}

void dequantize_rows_as(const IntGrid& grid, uint32_t row_start, uint32_t row_count, double precision,
                        std::optional<double> nodata, SampleType type, void* out) {
    // Doubles go straight into the caller's buffer, without the strip.
    if (type == SampleType::float64) {
        dequantize_rows(grid, row_start, row_count, precision, nodata, static_cast<double*>(out));
        return;
    }
    std::vector<double> strip(std::size_t{grid.width} * std::min(kStripRows, row_count));
    auto* bytes = static_cast<unsigned char*>(out);
    for (uint32_t done = 0; done < row_count; done += kStripRows) {
        const uint32_t rows = std::min(kStripRows, row_count - done);
        // Misfits are not reported on this path: values that do not fit are rounded or clamped, so
        // a caller who must refuse them runs require_fits first.
        dequantize_rows(grid, row_start + done, rows, precision, nodata, strip.data());
        const std::size_t n = std::size_t{rows} * grid.width;
        // Rows are packed without gaps: for Int16 at width 1000 the second strip starts at 256 x
        // 1000 x 2 = 512000 bytes.
        void* dst = bytes + std::size_t{done} * grid.width * sample_type_size(type);
        switch (type) {
            case SampleType::int16: convert_span<int16_t>(strip.data(), n, dst, type); break;
            case SampleType::uint16: convert_span<uint16_t>(strip.data(), n, dst, type); break;
            case SampleType::int32: convert_span<int32_t>(strip.data(), n, dst, type); break;
            case SampleType::float32: convert_span<float>(strip.data(), n, dst, type); break;
            // Handled before the loop; the case only keeps the switch complete.
            case SampleType::float64: break;
        }
    }
}

int64_t dequantize_window_as(const IntGrid& grid, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                             double precision, std::optional<double> nodata, SampleType type, void* out,
                             std::size_t out_row_bytes) {
    const uint64_t pixels = static_cast<uint64_t>(grid.width) * grid.height;
    if (grid.values.size() != pixels || (!grid.nodata_mask.empty() && grid.nodata_mask.size() != pixels))
        throw std::invalid_argument("dequantize: grid vectors do not match its dimensions");
    // The sums are taken in 64 bits so that a large x or y cannot wrap around and pass.
    if (uint64_t{x} + width > grid.width || uint64_t{y} + height > grid.height)
        throw std::invalid_argument("dequantize: window outside the grid");
    if (width == 0 || height == 0) return -1;
    if (out == nullptr) throw std::invalid_argument("dequantize: output buffer is null");
    auto* bytes = static_cast<unsigned char*>(out);
    // The type is chosen once per window, so the pixel loops run with it fixed at compile time. A
    // misfit does not throw: its index in the whole grid, not in the window, is returned, or -1
    // when everything fits.
    switch (type) {
        case SampleType::int16:
            return convert_window<int16_t, SampleType::int16>(grid, x, y, width, height, precision, nodata, bytes,
                                                              out_row_bytes);
        case SampleType::uint16:
            return convert_window<uint16_t, SampleType::uint16>(grid, x, y, width, height, precision, nodata, bytes,
                                                                out_row_bytes);
        case SampleType::int32:
            return convert_window<int32_t, SampleType::int32>(grid, x, y, width, height, precision, nodata, bytes,
                                                              out_row_bytes);
        case SampleType::float32:
            return convert_window<float, SampleType::float32>(grid, x, y, width, height, precision, nodata, bytes,
                                                              out_row_bytes);
        case SampleType::float64:
            return convert_window<double, SampleType::float64>(grid, x, y, width, height, precision, nodata, bytes,
                                                               out_row_bytes);
    }
    return -1;
}

}  // namespace ryk::terrain
