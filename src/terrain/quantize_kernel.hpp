// The per-sample quantization rule, shared by terrain::quantize_pixels and the
// strip reader so that both produce the same grid bit for bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ryk::terrain::detail {

/// round(v * reciprocal), ties away from zero, clamped to the int32 range;
/// 0 when the product is NaN or infinite. Computes exactly what std::round
/// followed by the clamp gives, without the library call and without
/// branches, so that the loops vectorise:
/// - clamping the product to [-2^31, 2^31 - 1] first gives the same result as
///   clamping after rounding, and keeps the truncation inside int32;
/// - c - trunc(c) is exact for |c| < 2^52, so comparing it with +-0.5 decides
///   the ties correctly, and the +-1 step cannot leave the int32 range.
/// The callers never let a clamped value through: quantize_span reports the
/// samples that would clamp, and they are refused.
inline int32_t quantize_sample(double v, double reciprocal) noexcept {
    const double p = v * reciprocal;
    double c = (p - p == 0.0) ? p : 0.0;  // p - p is NaN for NaN and infinities
    c = c < -2147483648.0 ? -2147483648.0 : c;
    c = c > 2147483647.0 ? 2147483647.0 : c;
    const auto t = static_cast<int32_t>(c);
    const double frac = c - static_cast<double>(t);
    return t + static_cast<int32_t>(frac >= 0.5) - static_cast<int32_t>(frac <= -0.5);
}

/// True when round(v * reciprocal) lies outside the int32 range (an infinite
/// product included). The bounds are the exact rounding thresholds: 2^31 - 0.5
/// and -2^31 - 0.5 are representable.
inline bool product_out_of_range(double v, double reciprocal) noexcept {
    const double p = v * reciprocal;
    return p >= 2147483647.5 || p <= -2147483648.5;
}

inline bool is_finite(double v) noexcept { return v - v == 0.0; }

/// How a sample is recognised as NoData: by being NaN or infinite (never an
/// elevation), and besides by IEEE equality with the declared NoData value.
/// With a NaN NoData value equality would match nothing; NaN samples are
/// NoData either way.
enum class NodataRule { none, equal, nan };

struct NodataTest {
    NodataRule rule = NodataRule::none;
    double value = 0.0;

    explicit NodataTest(std::optional<double> nodata) noexcept {
        if (!nodata) return;
        value = *nodata;
        rule = std::isnan(value) ? NodataRule::nan : NodataRule::equal;
    }
    /// The declared NoData value matches v (NaN matches a NaN NoData value).
    bool declared(double v) const noexcept {
        switch (rule) {
            case NodataRule::none: return false;
            case NodataRule::equal: return v == value;
            case NodataRule::nan: return std::isnan(v);
        }
        return false;
    }
    /// v is NoData: declared so, or not finite.
    bool operator()(double v) const noexcept { return declared(v) || !is_finite(v); }
};

/// What quantize_span saw besides the grid.
struct SpanReport {
    uint64_t nonfinite_nodata = 0;  ///< NaN or infinite samples the declared NoData value does not match
    bool out_of_range = false;      ///< a valid sample's quantized value does not fit in int32
};

/// Quantizes n samples into values[0..n) and mask[0..n) (1 = NoData, value 0).
/// Out-of-range samples are clamped here and only reported: the caller must
/// refuse the grid when report.out_of_range is set.
inline SpanReport quantize_span(const double* src, size_t n, double reciprocal, const NodataTest& nodata,
                                int32_t* values, uint8_t* mask) noexcept {
    SpanReport report;
    uint64_t nonfinite = 0;
    bool out = false;
    switch (nodata.rule) {
        case NodataRule::none:
            for (size_t i = 0; i < n; ++i) {
                const double v = src[i];
                const bool hole = !is_finite(v);
                values[i] = hole ? 0 : quantize_sample(v, reciprocal);
                mask[i] = static_cast<uint8_t>(hole);
                nonfinite += hole;
                out |= !hole && product_out_of_range(v, reciprocal);
            }
            break;
        case NodataRule::equal: {
            const double nd = nodata.value;
            for (size_t i = 0; i < n; ++i) {
                const double v = src[i];
                const bool declared = v == nd;
                const bool odd = !declared && !is_finite(v);
                const bool hole = declared || odd;
                values[i] = hole ? 0 : quantize_sample(v, reciprocal);
                mask[i] = static_cast<uint8_t>(hole);
                nonfinite += odd;
                out |= !hole && product_out_of_range(v, reciprocal);
            }
            break;
        }
        case NodataRule::nan:
            for (size_t i = 0; i < n; ++i) {
                const double v = src[i];
                const bool hole = !is_finite(v);
                values[i] = hole ? 0 : quantize_sample(v, reciprocal);
                mask[i] = static_cast<uint8_t>(hole);
                nonfinite += hole && !std::isnan(v);  // NaN is the declared NoData here
                out |= !hole && product_out_of_range(v, reciprocal);
            }
            break;
    }
    report.nonfinite_nodata = nonfinite;
    report.out_of_range = out;
    return report;
}

/// Index of the first valid sample of src[0..n) whose quantized value does
/// not fit in int32, or n.
inline size_t first_out_of_range(const double* src, size_t n, double reciprocal, const NodataTest& nodata) noexcept {
    for (size_t i = 0; i < n; ++i)
        if (!nodata(src[i]) && product_out_of_range(src[i], reciprocal)) return i;
    return n;
}

/// Throws std::invalid_argument naming the sample `value` at pixel (col, row)
/// that does not fit at `precision`, the smallest precision at which the
/// largest valid magnitude `max_abs` fits, and the NoData alternative.
[[noreturn]] void throw_out_of_range(double value, uint64_t col, uint64_t row, double precision, double max_abs);

}  // namespace ryk::terrain::detail
