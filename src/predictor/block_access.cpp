/*
 * Turns a block view into a pointer to its first pixel plus the grid's row stride, after checking
 * that the block lies inside the grid. Both resolve overloads run check_inside before they form a
 * pointer; the writable one also requires enough residuals.
 */
#include "predictor/block_access.hpp"

#include <stdexcept>

namespace ryk::predictor::detail {
namespace {

template <class Grid>
void check_inside(Grid* grid, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    // The null test comes first because the rest reads the grid. Sums are taken in 64 bits: x =
    // 4294967295 with width 1 would wrap to 0 in 32 bits and pass.
    const bool inside = grid != nullptr && width >= 1 && height >= 1 &&
                        uint64_t{x} + width <= grid->width && uint64_t{y} + height <= grid->height &&
                        grid->values.size() >= uint64_t{grid->width} * grid->height;
    if (!inside) throw std::invalid_argument("block view must be a non-empty block inside its grid");
}

std::size_t offset_of(uint32_t grid_width, uint32_t x, uint32_t y) {
    return static_cast<std::size_t>(y) * grid_width + x;
}

}  // namespace

BlockPixels<const uint32_t> resolve(partition::BlockView const& block) {
    check_inside(block.grid, block.x, block.y, block.width, block.height);
    const auto* values = reinterpret_cast<const uint32_t*>(block.grid->values.data());
    return {values + offset_of(block.grid->width, block.x, block.y), block.grid->width,
            block.x,      block.y,
            block.width,  block.height};
}

BlockPixels<uint32_t> resolve(partition::MutableBlockView const& block, std::size_t residual_count) {
    check_inside(block.grid, block.x, block.y, block.width, block.height);
    // More residuals than pixels are accepted; only too few are refused.
    if (residual_count < static_cast<std::size_t>(block.width) * block.height)
        throw std::invalid_argument("fewer residuals than block pixels");
    auto* values = reinterpret_cast<uint32_t*>(block.grid->values.data());
    return {values + offset_of(block.grid->width, block.x, block.y), block.grid->width,
            block.x,      block.y,
            block.width,  block.height};
}

}  // namespace ryk::predictor::detail
