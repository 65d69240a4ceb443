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
/// followed by the clamp gives, without the library call: inside +-2^32 the
/// truncation fits an int64 and p - trunc(p) is exact (Sterbenz), so the
/// fractional part decides the tie correctly.
inline int32_t quantize_sample(double v, double reciprocal) noexcept {
    const double p = v * reciprocal;
    constexpr double kBound = 4294967296.0;  // 2^32, well outside the int32 range
    if (p > -kBound && p < kBound) {
        auto t = static_cast<int64_t>(p);
        const double frac = p - static_cast<double>(t);
        t += static_cast<int64_t>(frac >= 0.5) - static_cast<int64_t>(frac <= -0.5);
        if (t > INT32_MAX) return INT32_MAX;
        if (t < INT32_MIN) return INT32_MIN;
        return static_cast<int32_t>(t);
    }
    if (std::isnan(p) || std::isinf(p)) return 0;
    return p > 0.0 ? INT32_MAX : INT32_MIN;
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
