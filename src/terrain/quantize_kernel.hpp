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
inline int32_t quantize_sample(double v, double reciprocal) noexcept {
    const double p = v * reciprocal;
    double c = (p - p == 0.0) ? p : 0.0;  // p - p is NaN for NaN and infinities
    c = c < -2147483648.0 ? -2147483648.0 : c;
    c = c > 2147483647.0 ? 2147483647.0 : c;
    const auto t = static_cast<int32_t>(c);
    const double frac = c - static_cast<double>(t);
    return t + static_cast<int32_t>(frac >= 0.5) - static_cast<int32_t>(frac <= -0.5);
}

/// How a sample is recognised as NoData: never (no NoData value), by IEEE
/// equality with the NoData value, or by being NaN when the NoData value is
/// NaN (equality would match nothing and silently turn every hole into a
/// valid 0).
enum class NodataRule { none, equal, nan };

struct NodataTest {
    NodataRule rule = NodataRule::none;
    double value = 0.0;

    explicit NodataTest(std::optional<double> nodata) noexcept {
        if (!nodata) return;
        value = *nodata;
        rule = std::isnan(value) ? NodataRule::nan : NodataRule::equal;
    }
    bool operator()(double v) const noexcept {
        switch (rule) {
            case NodataRule::none: return false;
            case NodataRule::equal: return v == value;
            case NodataRule::nan: return std::isnan(v);
        }
        return false;
    }
};

/// Quantizes n samples into values[0..n) and mask[0..n) (1 = NoData, value 0).
inline void quantize_span(const double* src, size_t n, double reciprocal, const NodataTest& nodata,
                          int32_t* values, uint8_t* mask) noexcept {
    switch (nodata.rule) {
        case NodataRule::none:
            for (size_t i = 0; i < n; ++i) {
                values[i] = quantize_sample(src[i], reciprocal);
                mask[i] = 0;
            }
            return;
        case NodataRule::equal: {
            const double nd = nodata.value;
            for (size_t i = 0; i < n; ++i) {
                const bool hole = src[i] == nd;
                values[i] = hole ? 0 : quantize_sample(src[i], reciprocal);
                mask[i] = static_cast<uint8_t>(hole);
            }
            return;
        }
        case NodataRule::nan:
            for (size_t i = 0; i < n; ++i) {
                const bool hole = std::isnan(src[i]);
                values[i] = hole ? 0 : quantize_sample(src[i], reciprocal);
                mask[i] = static_cast<uint8_t>(hole);
            }
            return;
    }
}

}  // namespace ryk::terrain::detail
