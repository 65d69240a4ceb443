// The taps' sums over the rows above, the part of format 23's prediction
// that a whole row computes at once.
#include <cstring>

#include "compact/static_block.hpp"

// On x86-64 the loop also exists as an AVX2 build with fused multiply-adds:
// four columns per instruction where the baseline's SSE2 does two, and one
// instruction per weight and column where it takes two. The products and
// sums are exact (below), so a fused multiply-add rounds nothing either.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(RYK_PORTABLE_ONLY)
#define RYK_TAP_SUMS_AVX2 1
#include <immintrin.h>
#else
#define RYK_TAP_SUMS_AVX2 0
#endif
#if RYK_TAP_SUMS_WASM
#include <wasm_simd128.h>

#include <algorithm>
#include <cstdlib>
#endif

namespace ryk::compact {
namespace {

using Pair = double __attribute__((vector_size(16)));

// Values are below 2^31 and weights below 2^15 (the sum of 23 below 2^20) in
// magnitude: each product is below 2^51 and every partial sum below 2^52,
// all exact, so the sums come out the same in any order and any width.
// Eight columns at a time (sixteen would spill registers), each weight
// applied to the eight neighbours at its offset; each row above has sums of
// its own, added at the end, so that three chains of additions run side by
// side instead of one three times as long.
void weigh_portable(TapWindow const& window, std::array<const double*, kTapRadius> const& rows, uint32_t x0,
                    uint32_t x1, double* above) {
    constexpr uint32_t kColumns = 8;
    constexpr uint32_t kLanes = sizeof(Pair) / sizeof(double);
    constexpr uint32_t kPairs = kColumns / kLanes;
    uint32_t x = x0;
    for (; x + kColumns <= x1; x += kColumns) {
        Pair sum[kTapRadius][kPairs] = {};
        for (std::size_t r = 0; r < kTapRadius; ++r) {
            const double* from = rows[r] + (x - kTapRadius);
            for (std::size_t k = 0; k < window[r].size(); ++k) {
                const Pair weight = {window[r][k], window[r][k]};
                for (uint32_t v = 0; v < kPairs; ++v) {
                    Pair tap;
                    std::memcpy(&tap, from + k + v * kLanes, sizeof tap);
                    sum[r][v] += weight * tap;
                }
            }
        }
        for (uint32_t v = 0; v < kPairs; ++v) {
            const Pair total = sum[0][v] + sum[1][v] + sum[2][v];
            std::memcpy(above + x + v * kLanes, &total, sizeof total);
        }
    }
    for (; x < x1; ++x) {
        double sum = 0;
        for (std::size_t r = 0; r < kTapRadius; ++r)
            for (std::size_t k = 0; k < window[r].size(); ++k) sum += window[r][k] * rows[r][x - kTapRadius + k];
        above[x] = sum;
    }
}

#if RYK_TAP_SUMS_AVX2
__attribute__((target("avx2,fma"))) void weigh_avx2(TapWindow const& window,
                                                    std::array<const double*, kTapRadius> const& rows, uint32_t x0,
                                                    uint32_t x1, double* above) {
    uint32_t x = x0;
    for (; x + 8 <= x1; x += 8) {
        __m256d sum[kTapRadius][2];
        for (std::size_t r = 0; r < kTapRadius; ++r) {
            const double* from = rows[r] + (x - kTapRadius);
            __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
            for (std::size_t k = 0; k < window[r].size(); ++k) {
                const __m256d weight = _mm256_set1_pd(window[r][k]);
                low = _mm256_fmadd_pd(weight, _mm256_loadu_pd(from + k), low);
                high = _mm256_fmadd_pd(weight, _mm256_loadu_pd(from + k + 4), high);
            }
            sum[r][0] = low;
            sum[r][1] = high;
        }
        _mm256_storeu_pd(above + x, _mm256_add_pd(_mm256_add_pd(sum[0][0], sum[1][0]), sum[2][0]));
        _mm256_storeu_pd(above + x + 4, _mm256_add_pd(_mm256_add_pd(sum[0][1], sum[1][1]), sum[2][1]));
    }
    weigh_portable(window, rows, x, x1, above);  // the last columns
}
#endif

}  // namespace

#if RYK_TAP_SUMS_WASM
// The sums in 32-bit integers, four columns per instruction where the
// doubles take two. Integers wrap, so each sum comes out modulo 2^32; it is
// exact wherever it is known to lie within 2^31 of a value computed aside:
// with C the middle of the values' range over the rows, every sum S(x) differs
// from C times the sum of the weights by at most the sum of |weight| times
// the largest |value - C|. Where that bound holds, S(x) - C * sum(weights) is
// the wrapped difference read as a signed 32-bit integer.
bool weigh_rows_above_wrapping(TapWindow const& window, std::array<const int32_t*, kTapRadius> const& rows,
                               uint32_t x0, uint32_t x1, double* above) {
    constexpr std::size_t kWidth = 2 * kTapRadius + 1;
    int32_t lo = rows[0][x0 - kTapRadius], hi = lo;
    for (const int32_t* row : rows)
        for (uint32_t x = x0 - kTapRadius; x < x1 + kTapRadius; ++x) {
            lo = std::min(lo, row[x]);
            hi = std::max(hi, row[x]);
        }
    const int64_t centre = (int64_t{lo} + hi) / 2;
    const int64_t reach = std::max(hi - centre, centre - lo);
    int64_t weight_sum = 0, magnitude_sum = 0;
    std::array<std::array<int32_t, kWidth>, kTapRadius> weight{};
    for (std::size_t r = 0; r < kTapRadius; ++r)
        for (std::size_t k = 0; k < kWidth; ++k) {
            // The window's weights are integers below 2^21 in magnitude.
            const auto w = static_cast<int64_t>(window[r][k]);
            weight[r][k] = static_cast<int32_t>(w);
            weight_sum += w;
            magnitude_sum += std::abs(w);
        }
    if (magnitude_sum * reach >= (int64_t{1} << 31)) return false;
    const int64_t offset = centre * weight_sum;  // below 2^52 in magnitude
    const v128_t wrapped_offset = wasm_i32x4_splat(static_cast<int32_t>(static_cast<uint32_t>(offset)));
    const v128_t exact_offset = wasm_f64x2_splat(static_cast<double>(offset));
    uint32_t x = x0;
    for (; x + 4 <= x1; x += 4) {
        // A sum per row above, as the other builds keep, for shorter chains.
        v128_t sums[kTapRadius];
        for (std::size_t r = 0; r < kTapRadius; ++r) {
            const int32_t* from = rows[r] + (x - kTapRadius);
            v128_t acc = wasm_i32x4_splat(0);
            for (std::size_t k = 0; k < kWidth; ++k)
                acc = wasm_i32x4_add(acc, wasm_i32x4_mul(wasm_i32x4_splat(weight[r][k]), wasm_v128_load(from + k)));
            sums[r] = acc;
        }
        const v128_t sum = wasm_i32x4_add(wasm_i32x4_add(sums[0], sums[1]), sums[2]);
        const v128_t difference = wasm_i32x4_sub(sum, wrapped_offset);
        const v128_t high = wasm_i32x4_shuffle(difference, difference, 2, 3, 0, 1);
        wasm_v128_store(above + x, wasm_f64x2_add(wasm_f64x2_convert_low_i32x4(difference), exact_offset));
        wasm_v128_store(above + x + 2, wasm_f64x2_add(wasm_f64x2_convert_low_i32x4(high), exact_offset));
    }
    for (; x < x1; ++x) {  // the last columns, in 64 bits
        int64_t sum = 0;
        for (std::size_t r = 0; r < kTapRadius; ++r)
            for (std::size_t k = 0; k < kWidth; ++k) sum += int64_t{weight[r][k]} * rows[r][x - kTapRadius + k];
        above[x] = static_cast<double>(sum);
    }
    return true;
}
#endif

void weigh_rows_above(TapWindow const& window, std::array<const double*, kTapRadius> const& rows, uint32_t x0,
                      uint32_t x1, double* above) {
#if RYK_TAP_SUMS_AVX2
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        weigh_avx2(window, rows, x0, x1, above);
        return;
    }
#endif
    weigh_portable(window, rows, x0, x1, above);
}

}  // namespace ryk::compact
