// Shared plumbing of the predictors: checked access to a block's pixels and
// the one-line step that makes a single kernel serve both directions.
//
// Pixels and residuals are handled as uint32_t: prediction wraps in 32 bits,
// and unsigned arithmetic is the only overflow-free way to get that in C++.
// Reading int32_t objects through uint32_t lvalues is allowed aliasing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "partition/partition.hpp"

namespace ryk::predictor::detail {

static_assert(sizeof(int) == 4, "residual vectors hold 32-bit values");

/// A view resolved against its grid: `origin` is the block's top-left pixel,
/// rows are `stride` pixels apart.
template <class Pixel>
struct BlockPixels {
    Pixel* origin;
    std::size_t stride;
    uint32_t x;
    uint32_t y;
    uint32_t width;
    uint32_t height;

    Pixel* row(uint32_t by) const { return origin + static_cast<std::size_t>(by) * stride; }
    std::size_t count() const { return static_cast<std::size_t>(width) * height; }
};

/// Resolves a read-only view; throws std::invalid_argument unless it is a
/// non-empty block inside its grid.
BlockPixels<const uint32_t> resolve(partition::BlockView const& block);
/// Resolves a writable view and checks that `residual_count` covers it;
/// throws std::invalid_argument otherwise.
BlockPixels<uint32_t> resolve(partition::MutableBlockView const& block, std::size_t residual_count);

/// Sizes `residuals` to the block and returns it as unsigned storage.
inline uint32_t* residual_storage(std::vector<int>& residuals, std::size_t count) {
    residuals.resize(count);
    return reinterpret_cast<uint32_t*>(residuals.data());
}

inline const uint32_t* residual_source(std::vector<int> const& residuals) {
    return reinterpret_cast<const uint32_t*>(residuals.data());
}

/// Encoding direction: residual = pixel - prediction.
inline void step(const uint32_t& pixel, uint32_t& residual, uint32_t prediction) {
    residual = pixel - prediction;
}
/// Decoding direction: pixel = residual + prediction.
inline void step(uint32_t& pixel, const uint32_t& residual, uint32_t prediction) {
    pixel = residual + prediction;
}

inline int32_t as_signed(uint32_t v) { return static_cast<int32_t>(v); }

/// |a - b| with the difference and the absolute value wrapping in 32 bits
/// (the most negative value stays as it is). Written without a select so
/// that loops using it vectorise.
inline uint32_t abs_diff(uint32_t a, uint32_t b) {
    const uint32_t d = a - b;
    const auto sign = static_cast<uint32_t>(as_signed(d) >> 31);
    return (d ^ sign) - sign;
}

/// Signed division truncating toward zero of a wrapped 32-bit value by a
/// positive constant (never overflows).
inline uint32_t div_trunc(uint32_t v, int32_t divisor) {
    return static_cast<uint32_t>(as_signed(v) / divisor);
}

/// Signed division by 2^kShift truncating toward zero, as a shift: negative
/// values are first raised by 2^kShift - 1. Same result as div_trunc.
template <unsigned kShift>
inline uint32_t div_pow2(uint32_t v) {
    const uint32_t bias = static_cast<uint32_t>(as_signed(v) >> 31) >> (32 - kShift);
    return static_cast<uint32_t>(as_signed(v + bias) >> kShift);
}

}  // namespace ryk::predictor::detail
