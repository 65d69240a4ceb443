// The taps' sums over the rows above, the part of format 23's prediction
// that a whole row computes at once.
#include <cstring>

#include "compact/static_block.hpp"

// On x86-64 the loop also exists as an AVX2 build: four columns per
// instruction where the baseline's SSE2 does two.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(RYK_PORTABLE_ONLY)
#define RYK_TAP_SUMS_AVX2 1
#else
#define RYK_TAP_SUMS_AVX2 0
#endif

namespace ryk::compact {
namespace {

using Pair = double __attribute__((vector_size(16)));
using Quad = double __attribute__((vector_size(32)));

// Values are below 2^31 and weights below 2^15 (the sum of 23 below 2^20) in
// magnitude: each product is below 2^51 and every partial sum below 2^52,
// all exact, so the sums come out the same in any order and any width.
// Eight columns at a time (sixteen spill registers), in vectors V of two or four lanes, each weight
// applied to the eight neighbours at its offset; each row above has sums of
// its own, added at the end, so that three chains of additions run side by
// side instead of one three times as long.
template <class V>
[[gnu::always_inline]] inline void weigh(TapWindow const& window, std::array<const double*, kTapRadius> const& rows,
                                         uint32_t x0, uint32_t x1, double* above) {
    constexpr uint32_t kColumns = 8;
    constexpr uint32_t kLanes = sizeof(V) / sizeof(double);
    constexpr uint32_t kVectors = kColumns / kLanes;
    uint32_t x = x0;
    for (; x + kColumns <= x1; x += kColumns) {
        V sum[kTapRadius][kVectors] = {};
        for (std::size_t r = 0; r < kTapRadius; ++r) {
            const double* from = rows[r] + (x - kTapRadius);
            for (std::size_t k = 0; k < window[r].size(); ++k) {
                V weight = {};
                weight += window[r][k];
                for (uint32_t v = 0; v < kVectors; ++v) {
                    V tap;
                    std::memcpy(&tap, from + k + v * kLanes, sizeof tap);
                    sum[r][v] += weight * tap;
                }
            }
        }
        for (uint32_t v = 0; v < kVectors; ++v) {
            const V total = sum[0][v] + sum[1][v] + sum[2][v];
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

void weigh_portable(TapWindow const& window, std::array<const double*, kTapRadius> const& rows, uint32_t x0,
                    uint32_t x1, double* above) {
    weigh<Pair>(window, rows, x0, x1, above);
}

#if RYK_TAP_SUMS_AVX2
__attribute__((target("avx2"))) void weigh_avx2(TapWindow const& window,
                                                std::array<const double*, kTapRadius> const& rows, uint32_t x0,
                                                uint32_t x1, double* above) {
    weigh<Quad>(window, rows, x0, x1, above);
}
#endif

}  // namespace

void weigh_rows_above(TapWindow const& window, std::array<const double*, kTapRadius> const& rows, uint32_t x0,
                      uint32_t x1, double* above) {
#if RYK_TAP_SUMS_AVX2
    if (__builtin_cpu_supports("avx2")) {
        weigh_avx2(window, rows, x0, x1, above);
        return;
    }
#endif
    weigh_portable(window, rows, x0, x1, above);
}

}  // namespace ryk::compact
