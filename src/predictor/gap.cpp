// GAP: gradient-adjusted prediction in the manner of CALIC, block-local.
// Local horizontal and vertical activity decide how far the prediction leans
// toward W or N. Every sum wraps in 32 bits; divisions truncate toward zero.
#include "predictor/block_access.hpp"
#include "predictor/predictor.hpp"

// On x86-64 the encoder's row loop also exists as an AVX2 build.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(RYK_PORTABLE_ONLY)
#define RYK_GAP_AVX2 1
#else
#define RYK_GAP_AVX2 0
#endif

namespace ryk::predictor {
namespace {

constexpr int32_t kSharpEdge = 80;
constexpr int32_t kStrongEdge = 32;
constexpr int32_t kWeakEdge = 8;

// Prediction of the pixel at column bx >= 1 of a block row >= 1. The flags
// say which of the optional neighbours exist: WW (bx >= 2), NN and NNE (two
// rows up), NE (bx + 1 < width; N stands in for it otherwise). Making them
// template parameters keeps the interior loop free of edge tests.
template <bool kHasWW, bool kHasNN, bool kHasNE>
inline uint32_t gap_predict(const uint32_t* row, const uint32_t* up, const uint32_t* up2, uint32_t bx) {
    using detail::abs_diff;
    const uint32_t w = row[bx - 1];
    const uint32_t n = up[bx];
    const uint32_t nw = up[bx - 1];
    const uint32_t ne = kHasNE ? up[bx + 1] : n;

    uint32_t dh = abs_diff(n, nw);
    if constexpr (kHasWW) dh += abs_diff(w, row[bx - 2]);
    if constexpr (kHasNE) dh += abs_diff(ne, n);
    uint32_t dv = abs_diff(w, nw);
    if constexpr (kHasNN) dv += abs_diff(n, up2[bx]);
    if constexpr (kHasNN && kHasNE) dv += abs_diff(ne, up2[bx + 1]);

    // Every candidate is computed and the edge test picks one with selects:
    // terrain flips between the cases from pixel to pixel, so branches would
    // mispredict, and the select form lets the encoder's loop vectorise.
    const int32_t d = detail::as_signed(dv - dh);
    const uint32_t base = detail::div_pow2<1>(w + n) + detail::div_pow2<2>(ne - nw);
    const uint32_t toward_n_weak = detail::div_pow2<2>(3u * base + n);
    const uint32_t toward_n_strong = detail::div_pow2<1>(base + n);
    const uint32_t toward_w_weak = detail::div_pow2<2>(3u * base + w);
    const uint32_t toward_w_strong = detail::div_pow2<1>(base + w);
    // pick(c, x, p) is c ? x : p as a mask, so that no branch appears.
    auto pick = [](bool c, uint32_t x, uint32_t p) {
        const uint32_t m = 0u - static_cast<uint32_t>(c);
        return (x & m) | (p & ~m);
    };
    uint32_t p = base;
    p = pick(d < -kWeakEdge, toward_n_weak, p);
    p = pick(d < -kStrongEdge, toward_n_strong, p);
    p = pick(d < -kSharpEdge, n, p);
    p = pick(d > kWeakEdge, toward_w_weak, p);
    p = pick(d > kStrongEdge, toward_w_strong, p);
    p = pick(d > kSharpEdge, w, p);
    return p;
}

// One block row >= 1; `up2` is the row two above (unused without kHasNN).
template <bool kHasNN, class Pixel, class Res>
void gap_row(Pixel* row, const uint32_t* up, const uint32_t* up2, Res* r, uint32_t width) {
    detail::step(row[0], r[0], up[0]);
    if (width == 1) return;
    if (width == 2) {
        detail::step(row[1], r[1], gap_predict<false, kHasNN, false>(row, up, up2, 1));
        return;
    }
    detail::step(row[1], r[1], gap_predict<false, kHasNN, true>(row, up, up2, 1));
    const uint32_t last = width - 1;
    for (uint32_t bx = 2; bx < last; ++bx)
        detail::step(row[bx], r[bx], gap_predict<true, kHasNN, true>(row, up, up2, bx));
    detail::step(row[last], r[last], gap_predict<true, kHasNN, false>(row, up, up2, last));
}

// Encoding reads only source pixels, so the interior of a row has no
// dependence from pixel to pixel; with the rows and the residuals declared
// apart, the loop vectorises.
template <bool kHasNN>
void gap_encode_interior(const uint32_t* __restrict row, const uint32_t* __restrict up,
                         const uint32_t* __restrict up2, uint32_t* __restrict r, uint32_t last) {
    for (uint32_t bx = 2; bx < last; ++bx) r[bx] = row[bx] - gap_predict<true, kHasNN, true>(row, up, up2, bx);
}

#if RYK_GAP_AVX2
// The same loop compiled for AVX2 (eight pixels a step), chosen at run time
// on processors that have it; integer arithmetic only, so the residuals are
// the same.
template <bool kHasNN>
__attribute__((target("avx2"))) void gap_encode_interior_avx2(const uint32_t* __restrict row,
                                                              const uint32_t* __restrict up,
                                                              const uint32_t* __restrict up2,
                                                              uint32_t* __restrict r, uint32_t last) {
    for (uint32_t bx = 2; bx < last; ++bx) r[bx] = row[bx] - gap_predict<true, kHasNN, true>(row, up, up2, bx);
}
#endif

template <bool kHasNN>
void gap_encode_row(const uint32_t* row, const uint32_t* up, const uint32_t* up2, uint32_t* r, uint32_t width,
                    [[maybe_unused]] bool avx2) {
    if (width < 4) {
        gap_row<kHasNN>(row, up, up2, r, width);
        return;
    }
    detail::step(row[0], r[0], up[0]);
    detail::step(row[1], r[1], gap_predict<false, kHasNN, true>(row, up, up2, 1));
    const uint32_t last = width - 1;
#if RYK_GAP_AVX2
    if (avx2)
        gap_encode_interior_avx2<kHasNN>(row, up, up2, r, last);
    else
#endif
        gap_encode_interior<kHasNN>(row, up, up2, r, last);
    detail::step(row[last], r[last], gap_predict<true, kHasNN, false>(row, up, up2, last));
}

template <class Pixel, class Res>
void gap_pass(const detail::BlockPixels<Pixel>& px, Res* res) {
    const uint32_t w = px.width;
    Pixel* top = px.row(0);
    detail::step(top[0], res[0], 0u);
    for (uint32_t bx = 1; bx < w; ++bx) detail::step(top[bx], res[bx], top[bx - 1]);
    if (px.height > 1) gap_row<false>(px.row(1), top, top, res + w, w);
    for (uint32_t by = 2; by < px.height; ++by)
        gap_row<true>(px.row(by), px.row(by - 1), px.row(by - 2), res + static_cast<std::size_t>(by) * w, w);
}

}  // namespace

void GapPredictor::encode(partition::BlockView const& block, std::vector<int>& residuals,
                          std::vector<int>& params) const {
    const auto px = detail::resolve(block);
    params.clear();
    uint32_t* res = detail::residual_storage(residuals, px.count());
    const uint32_t w = px.width;
    const uint32_t* top = px.row(0);
    res[0] = top[0];
    for (uint32_t bx = 1; bx < w; ++bx) res[bx] = top[bx] - top[bx - 1];
#if RYK_GAP_AVX2
    const bool avx2 = __builtin_cpu_supports("avx2");
#else
    const bool avx2 = false;
#endif
    if (px.height > 1) gap_encode_row<false>(px.row(1), top, top, res + w, w, avx2);
    for (uint32_t by = 2; by < px.height; ++by)
        gap_encode_row<true>(px.row(by), px.row(by - 1), px.row(by - 2), res + static_cast<std::size_t>(by) * w, w,
                             avx2);
}

void GapPredictor::decode(std::vector<int> const& residuals, std::vector<int> const& /*params*/,
                          partition::MutableBlockView& block) const {
    const auto px = detail::resolve(block, residuals.size());
    gap_pass(px, detail::residual_source(residuals));
}

}  // namespace ryk::predictor
