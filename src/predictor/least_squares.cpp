// Least Squares: per-block weights of W, N and NW fitted over the block's
// interior and sent as three integers in units of 1/256. Block-local.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "predictor/block_access.hpp"
#include "predictor/least_squares_fit.hpp"
#include "predictor/predictor.hpp"

// On x86-64 the encoder's row loop also exists as an AVX2 build.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(RYK_PORTABLE_ONLY)
#define RYK_LEAST_SQUARES_AVX2 1
#else
#define RYK_LEAST_SQUARES_AVX2 0
#endif

namespace ryk::predictor {
namespace {

constexpr int32_t kFallbackWeights[3] = {256, 256, -256};  // the plane W + N - NW
constexpr double kSingularDeterminant = 1e-5;

// Determinant expanded along the first row.
double det3(const double m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// round(v) halves away from zero; values outside int32 (or NaN) become the
// most negative int32, the same on every machine.
int32_t to_weight(double v) {
    const double r = std::round(v);
    if (r >= -2147483648.0 && r < 2147483648.0) return static_cast<int32_t>(r);
    return std::numeric_limits<int32_t>::min();
}

using Pair = double __attribute__((vector_size(16)));

// The sums as defined: pixel after pixel, each a product then an addition.
// They run two to a vector register, each lane its own sum in the same
// order, so every sum is bit for bit that of nine scalar sums.
NormalSums sums_in_order(const detail::BlockPixels<const uint32_t>& px) {
    Pair ww_nn = {0, 0}, dd_wn = {0, 0}, wd_nd = {0, 0}, cw_cn = {0, 0};
    double scd = 0;
    for (uint32_t by = 1; by < px.height; ++by) {
        const uint32_t* row = px.row(by);
        const uint32_t* up = px.row(by - 1);
        for (uint32_t bx = 1; bx < px.width; ++bx) {
            const double cur = detail::as_signed(row[bx]);
            const double w = detail::as_signed(row[bx - 1]);
            const double n = detail::as_signed(up[bx]);
            const double d = detail::as_signed(up[bx - 1]);
            const Pair wn = {w, n};
            ww_nn += wn * wn;
            dd_wn += Pair{d, w} * Pair{d, n};
            wd_nd += wn * Pair{d, d};
            cw_cn += Pair{cur, cur} * wn;
            scd += cur * d;
        }
    }
    return {{ww_nn[0], ww_nn[1], dd_wn[0], dd_wn[1], wd_nd[0], wd_nd[1], cw_cn[0], cw_cn[1], scd}};
}

// True when no sum can round: with every |pixel| <= m and c terms per sum,
// each product is an integer of at most m^2 and each partial sum one of at
// most c * m^2; both are exact in a double while c * m^2 <= 2^53.
bool sums_are_exact(const detail::BlockPixels<const uint32_t>& px) {
    uint32_t m = 0;
    for (uint32_t by = 0; by < px.height; ++by) {
        const uint32_t* row = px.row(by);
        for (uint32_t bx = 0; bx < px.width; ++bx) {
            const uint32_t sign = static_cast<uint32_t>(detail::as_signed(row[bx]) >> 31);
            m = std::max(m, (row[bx] ^ sign) - sign);
        }
    }
    const uint64_t terms = uint64_t{px.width - 1} * (px.height - 1);
    return uint64_t{m} * m <= (uint64_t{1} << 53) / terms;
}

constexpr uint32_t kMaxExactWidth = 512;  // row buffers of the exact sums, on the stack

// The same sums when sums_are_exact (and the block is at most
// kMaxExactWidth wide): exact additions do not depend on their order, so two
// pixels go side by side (even and odd columns in the two lanes), which
// halves the chain of dependent additions per pixel. Each row is converted
// to doubles once.
NormalSums sums_exact(const detail::BlockPixels<const uint32_t>& px) {
    alignas(16) double rows[2][kMaxExactWidth + 1];
    auto convert = [&px](uint32_t by, double* out) {
        const uint32_t* row = px.row(by);
        for (uint32_t bx = 0; bx < px.width; ++bx) out[bx] = detail::as_signed(row[bx]);
        out[px.width] = 0;  // pairs the last column of an even count of interior columns with zeros
    };
    Pair s[9] = {};
    convert(0, rows[0]);
    for (uint32_t by = 1; by < px.height; ++by) {
        const double* up = rows[(by - 1) & 1];
        double* row = rows[by & 1];
        convert(by, row);
        // Columns 1 .. width - 1 in pairs; a lone last column pairs with the
        // zero after the row, which adds products of 0.
        for (uint32_t bx = 1; bx < px.width; bx += 2) {
            Pair cur, w, n, d;
            std::memcpy(&cur, row + bx, sizeof cur);
            std::memcpy(&w, row + bx - 1, sizeof w);
            std::memcpy(&n, up + bx, sizeof n);
            std::memcpy(&d, up + bx - 1, sizeof d);
            if (bx + 1 == px.width) {
                // Only lane 0 is a pixel: the zero after the row is cur's and n's
                // lane 1, but w's and d's lane 1 hold the last column.
                w[1] = 0;
                d[1] = 0;
            }
            s[0] += w * w;
            s[1] += n * n;
            s[2] += d * d;
            s[3] += w * n;
            s[4] += w * d;
            s[5] += n * d;
            s[6] += cur * w;
            s[7] += cur * n;
            s[8] += cur * d;
        }
    }
    NormalSums out;
    for (int i = 0; i < 9; ++i) out.s[i] = s[i][0] + s[i][1];
    return out;
}

#if RYK_LEAST_SQUARES_AVX2
// The exact sums with AVX2, four pixels side by side; the last columns of a
// row that do not fill four lanes are added one by one. Any order gives the
// same exact sums.
__attribute__((target("avx2"))) NormalSums sums_exact_avx2(const detail::BlockPixels<const uint32_t>& px) {
    using Quad = double __attribute__((vector_size(32)));
    alignas(32) double rows[2][kMaxExactWidth];
    Quad s[9] = {};
    double t[9] = {};
    auto convert = [&px](uint32_t by, double* out) {
        const uint32_t* row = px.row(by);
        for (uint32_t bx = 0; bx < px.width; ++bx) out[bx] = detail::as_signed(row[bx]);
    };
    convert(0, rows[0]);
    for (uint32_t by = 1; by < px.height; ++by) {
        const double* up = rows[(by - 1) & 1];
        double* row = rows[by & 1];
        convert(by, row);
        uint32_t bx = 1;
        for (; bx + 4 <= px.width; bx += 4) {
            Quad cur, w, n, d;
            std::memcpy(&cur, row + bx, sizeof cur);
            std::memcpy(&w, row + bx - 1, sizeof w);
            std::memcpy(&n, up + bx, sizeof n);
            std::memcpy(&d, up + bx - 1, sizeof d);
            s[0] += w * w;
            s[1] += n * n;
            s[2] += d * d;
            s[3] += w * n;
            s[4] += w * d;
            s[5] += n * d;
            s[6] += cur * w;
            s[7] += cur * n;
            s[8] += cur * d;
        }
        for (; bx < px.width; ++bx) {
            const double cur = row[bx], w = row[bx - 1], n = up[bx], d = up[bx - 1];
            t[0] += w * w;
            t[1] += n * n;
            t[2] += d * d;
            t[3] += w * n;
            t[4] += w * d;
            t[5] += n * d;
            t[6] += cur * w;
            t[7] += cur * n;
            t[8] += cur * d;
        }
    }
    NormalSums out;
    for (int i = 0; i < 9; ++i) out.s[i] = ((s[i][0] + s[i][1]) + (s[i][2] + s[i][3])) + t[i];
    return out;
}
#endif

}  // namespace

NormalSums normal_sums(const detail::BlockPixels<const uint32_t>& px) {
    if (px.width > kMaxExactWidth || !sums_are_exact(px)) return sums_in_order(px);
#if RYK_LEAST_SQUARES_AVX2
    if (__builtin_cpu_supports("avx2")) return sums_exact_avx2(px);
#endif
    return sums_exact(px);
}

namespace {

void fit_weights(const detail::BlockPixels<const uint32_t>& px, int32_t weights[3]) {
    for (int i = 0; i < 3; ++i) weights[i] = kFallbackWeights[i];
    if (px.width < 2 || px.height < 2) return;

    const NormalSums sums = normal_sums(px);
    const double sww = sums.s[0], snn = sums.s[1], sdd = sums.s[2], swn = sums.s[3], swd = sums.s[4];
    const double snd = sums.s[5], scw = sums.s[6], scn = sums.s[7], scd = sums.s[8];
    const double m[3][3] = {{sww, swn, swd}, {swn, snn, snd}, {swd, snd, sdd}};
    const double det = det3(m);
    if (std::fabs(det) <= kSingularDeterminant) return;
    const double rhs[3] = {scw, scn, scd};
    for (int col = 0; col < 3; ++col) {
        double replaced[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) replaced[i][j] = j == col ? rhs[i] : m[i][j];
        weights[col] = to_weight((det3(replaced) / det) * 256.0);
    }
}

template <class Pixel, class Res>
void least_squares_pass(const detail::BlockPixels<Pixel>& px, const int32_t weights[3], Res* res) {
    const uint32_t a = static_cast<uint32_t>(weights[0]);
    const uint32_t b = static_cast<uint32_t>(weights[1]);
    const uint32_t c = static_cast<uint32_t>(weights[2]);
    const uint32_t w = px.width;
    Pixel* top = px.row(0);
    detail::step(top[0], res[0], 0u);
    for (uint32_t bx = 1; bx < w; ++bx) detail::step(top[bx], res[bx], top[bx - 1]);
    for (uint32_t by = 1; by < px.height; ++by) {
        Pixel* row = px.row(by);
        const uint32_t* up = px.row(by - 1);
        Res* r = res + static_cast<std::size_t>(by) * w;
        detail::step(row[0], r[0], up[0]);
        for (uint32_t bx = 1; bx < w; ++bx)
            detail::step(row[bx], r[bx], detail::div_trunc(a * row[bx - 1] + b * up[bx] + c * up[bx - 1], 256));
    }
}

// Encoding reads only source pixels, so a row's interior has no dependence
// from pixel to pixel: with the rows and residuals declared apart it
// vectorises. Same arithmetic as least_squares_pass.
inline void least_squares_row(const uint32_t* __restrict row, const uint32_t* __restrict up,
                              uint32_t* __restrict r, uint32_t width, uint32_t a, uint32_t b, uint32_t c) {
    r[0] = row[0] - up[0];
    for (uint32_t bx = 1; bx < width; ++bx)
        r[bx] = row[bx] - detail::div_pow2<8>(a * row[bx - 1] + b * up[bx] + c * up[bx - 1]);
}

#if RYK_LEAST_SQUARES_AVX2
// The same row loop compiled for AVX2 (eight 32-bit products a step, where
// SSE2 has to assemble them from 64-bit ones), chosen at run time.
__attribute__((target("avx2"))) void least_squares_row_avx2(const uint32_t* __restrict row,
                                                            const uint32_t* __restrict up, uint32_t* __restrict r,
                                                            uint32_t width, uint32_t a, uint32_t b, uint32_t c) {
    r[0] = row[0] - up[0];
    for (uint32_t bx = 1; bx < width; ++bx)
        r[bx] = row[bx] - detail::div_pow2<8>(a * row[bx - 1] + b * up[bx] + c * up[bx - 1]);
}
#endif

void least_squares_encode(const detail::BlockPixels<const uint32_t>& px, const int32_t weights[3], uint32_t* res) {
    const uint32_t a = static_cast<uint32_t>(weights[0]);
    const uint32_t b = static_cast<uint32_t>(weights[1]);
    const uint32_t c = static_cast<uint32_t>(weights[2]);
    const uint32_t w = px.width;
    const uint32_t* top = px.row(0);
    res[0] = top[0];
    for (uint32_t bx = 1; bx < w; ++bx) res[bx] = top[bx] - top[bx - 1];
#if RYK_LEAST_SQUARES_AVX2
    if (__builtin_cpu_supports("avx2")) {
        for (uint32_t by = 1; by < px.height; ++by)
            least_squares_row_avx2(px.row(by), px.row(by - 1), res + static_cast<std::size_t>(by) * w, w, a, b, c);
        return;
    }
#endif
    for (uint32_t by = 1; by < px.height; ++by)
        least_squares_row(px.row(by), px.row(by - 1), res + static_cast<std::size_t>(by) * w, w, a, b, c);
}

}  // namespace

void LeastSquaresPredictor::encode(partition::BlockView const& block, std::vector<int>& residuals,
                                   std::vector<int>& params) const {
    const auto px = detail::resolve(block);
    int32_t weights[3];
    fit_weights(px, weights);
    params.assign(weights, weights + 3);
    least_squares_encode(px, weights, detail::residual_storage(residuals, px.count()));
}

void LeastSquaresPredictor::decode(std::vector<int> const& residuals, std::vector<int> const& params,
                                   partition::MutableBlockView& block) const {
    if (params.size() < 3)
        throw std::runtime_error("Corrupt RYK: Least Squares predictor requires 3 parameters, got " +
                                 std::to_string(params.size()));
    const auto px = detail::resolve(block, residuals.size());
    const int32_t weights[3] = {params[0], params[1], params[2]};
    least_squares_pass(px, weights, detail::residual_source(residuals));
}

}  // namespace ryk::predictor
