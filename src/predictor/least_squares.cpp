// Least Squares: per-block weights of W, N and NW fitted over the block's
// interior and sent as three integers in units of 1/256. Block-local.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "predictor/block_access.hpp"
#include "ryk/predictor.hpp"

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

void fit_weights(const detail::BlockPixels<const uint32_t>& px, int32_t weights[3]) {
    for (int i = 0; i < 3; ++i) weights[i] = kFallbackWeights[i];
    if (px.width < 2 || px.height < 2) return;

    // The nine sums run two to a vector register: each lane is its own sum,
    // added pixel by pixel in the same order as nine scalar sums would be, so
    // every sum is bit for bit the same; only the instruction count halves.
    using Pair = double __attribute__((vector_size(16)));
    Pair ww_nn = {0, 0}, dd_wn = {0, 0}, wd_nd = {0, 0}, cw_cn = {0, 0};  // d = NW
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
    const double sww = ww_nn[0], snn = ww_nn[1], sdd = dd_wn[0], swn = dd_wn[1];
    const double swd = wd_nd[0], snd = wd_nd[1], scw = cw_cn[0], scn = cw_cn[1];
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
void least_squares_encode(const detail::BlockPixels<const uint32_t>& px, const int32_t weights[3], uint32_t* res) {
    const uint32_t a = static_cast<uint32_t>(weights[0]);
    const uint32_t b = static_cast<uint32_t>(weights[1]);
    const uint32_t c = static_cast<uint32_t>(weights[2]);
    const uint32_t w = px.width;
    const uint32_t* top = px.row(0);
    res[0] = top[0];
    for (uint32_t bx = 1; bx < w; ++bx) res[bx] = top[bx] - top[bx - 1];
    for (uint32_t by = 1; by < px.height; ++by) {
        const uint32_t* __restrict row = px.row(by);
        const uint32_t* __restrict up = px.row(by - 1);
        uint32_t* __restrict r = res + static_cast<std::size_t>(by) * w;
        r[0] = row[0] - up[0];
        for (uint32_t bx = 1; bx < w; ++bx)
            r[bx] = row[bx] - detail::div_pow2<8>(a * row[bx - 1] + b * up[bx] + c * up[bx - 1]);
    }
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
