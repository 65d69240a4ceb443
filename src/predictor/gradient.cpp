// Gradient: the plane predictor P = W + N - NW, reading neighbours outside
// the block; neighbours outside the grid count as 0.
#include "predictor/block_access.hpp"
#include "predictor/predictor.hpp"

namespace ryk::predictor {
namespace {

template <class Pixel, class Res>
void gradient_pass(const detail::BlockPixels<Pixel>& px, Res* res) {
    const bool has_west = px.x > 0;
    const uint32_t w = px.width;
    uint32_t by = 0;
    if (px.y == 0) {
        // The grid's first row: N and NW are 0, so P = W (0 at the grid's corner).
        Pixel* row = px.row(0);
        detail::step(row[0], res[0], has_west ? row[-1] : 0u);
        for (uint32_t bx = 1; bx < w; ++bx) detail::step(row[bx], res[bx], row[bx - 1]);
        by = 1;
    }
    for (; by < px.height; ++by) {
        Pixel* row = px.row(by);
        const uint32_t* up = row - px.stride;
        Res* r = res + static_cast<std::size_t>(by) * w;
        detail::step(row[0], r[0], has_west ? row[-1] + up[0] - up[-1] : up[0]);
        for (uint32_t bx = 1; bx < w; ++bx) detail::step(row[bx], r[bx], row[bx - 1] + up[bx] - up[bx - 1]);
    }
}

}  // namespace

void GradientPredictor::encode(partition::BlockView const& block, std::vector<int>& residuals,
                               std::vector<int>& params) const {
    const auto px = detail::resolve(block);
    params.clear();
    gradient_pass(px, detail::residual_storage(residuals, px.count()));
}

void GradientPredictor::decode(std::vector<int> const& residuals, std::vector<int> const& /*params*/,
                               partition::MutableBlockView& block) const {
    const auto px = detail::resolve(block, residuals.size());
    gradient_pass(px, detail::residual_source(residuals));
}

}  // namespace ryk::predictor
