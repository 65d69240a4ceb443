// JPEG-LS: the median edge detector of LOCO-I on the grid neighbours N, W and
// NW; P = W on the grid's first row, N on its first column, 0 at its corner.
#include <algorithm>

#include "predictor/block_access.hpp"
#include "predictor/predictor.hpp"

namespace ryk::predictor {
namespace {

// min(N, W) when NW >= max(N, W), max(N, W) when NW <= min(N, W), else the
// plane N + W - NW (wrapping). The ties of the case-by-case rule all land on
// the same values.
inline uint32_t median_edge(uint32_t n, uint32_t w, uint32_t nw) {
    const int32_t sn = detail::as_signed(n);
    const int32_t sw = detail::as_signed(w);
    const int32_t snw = detail::as_signed(nw);
    const int32_t lo = std::min(sn, sw);
    const int32_t hi = std::max(sn, sw);
    // Selects rather than branches: edges in terrain are not predictable.
    const uint32_t plane = n + w - nw;
    const uint32_t inner = snw <= lo ? static_cast<uint32_t>(hi) : plane;
    return snw >= hi ? static_cast<uint32_t>(lo) : inner;
}

template <class Pixel, class Res>
void jpeg_ls_pass(const detail::BlockPixels<Pixel>& px, Res* res) {
    const bool has_west = px.x > 0;
    const uint32_t w = px.width;
    uint32_t by = 0;
    if (px.y == 0) {
        Pixel* row = px.row(0);
        detail::step(row[0], res[0], has_west ? row[-1] : 0u);
        for (uint32_t bx = 1; bx < w; ++bx) detail::step(row[bx], res[bx], row[bx - 1]);
        by = 1;
    }
    for (; by < px.height; ++by) {
        Pixel* row = px.row(by);
        const uint32_t* up = row - px.stride;
        Res* r = res + static_cast<std::size_t>(by) * w;
        detail::step(row[0], r[0], has_west ? median_edge(up[0], row[-1], up[-1]) : up[0]);
        for (uint32_t bx = 1; bx < w; ++bx) detail::step(row[bx], r[bx], median_edge(up[bx], row[bx - 1], up[bx - 1]));
    }
}

}  // namespace

void JpegLsPredictor::encode(partition::BlockView const& block, std::vector<int>& residuals,
                             std::vector<int>& params) const {
    const auto px = detail::resolve(block);
    params.clear();
    jpeg_ls_pass(px, detail::residual_storage(residuals, px.count()));
}

void JpegLsPredictor::decode(std::vector<int> const& residuals, std::vector<int> const& /*params*/,
                             partition::MutableBlockView& block) const {
    const auto px = detail::resolve(block, residuals.size());
    jpeg_ls_pass(px, detail::residual_source(residuals));
}

}  // namespace ryk::predictor
