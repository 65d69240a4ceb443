// Left: P = W, or 0 on the grid's first column. Only the first pixel of each
// block row reads outside the block; the rest of the row is a running
// difference.
#include "predictor/block_access.hpp"
#include "predictor/predictor.hpp"

namespace ryk::predictor {
namespace {

template <class Pixel, class Res>
void left_pass(const detail::BlockPixels<Pixel>& px, Res* res) {
    const bool has_west = px.x > 0;
    const uint32_t w = px.width;
    for (uint32_t by = 0; by < px.height; ++by) {
        Pixel* row = px.row(by);
        Res* r = res + static_cast<std::size_t>(by) * w;
        detail::step(row[0], r[0], has_west ? row[-1] : 0u);
        for (uint32_t bx = 1; bx < w; ++bx) detail::step(row[bx], r[bx], row[bx - 1]);
    }
}

}  // namespace

void LeftPredictor::encode(partition::BlockView const& block, std::vector<int>& residuals,
                           std::vector<int>& params) const {
    const auto px = detail::resolve(block);
    params.clear();
    left_pass(px, detail::residual_storage(residuals, px.count()));
}

void LeftPredictor::decode(std::vector<int> const& residuals, std::vector<int> const& /*params*/,
                           partition::MutableBlockView& block) const {
    const auto px = detail::resolve(block, residuals.size());
    left_pass(px, detail::residual_source(residuals));
}

}  // namespace ryk::predictor
