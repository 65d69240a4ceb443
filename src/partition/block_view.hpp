// The block views through which predictors see a grid: what the decoder needs
// of a partition, without the encoder's quadtree and selection.
#pragma once

#include <cstdint>

#include "ryk/terrain.hpp"

namespace ryk::partition {

/// A read-only window on a grid: the block of `width` x `height` pixels whose
/// top-left pixel is (x, y). The view does not own its grid, which must
/// outlive it. A valid view has width, height >= 1 and lies inside the grid
/// (x + width <= grid->width, y + height <= grid->height); the predictors
/// check this and throw std::invalid_argument otherwise.
struct BlockView {
    const terrain::IntGrid* grid = nullptr;
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

/// The same window with write access: a predictor's `decode` writes the
/// block's pixels (values only, never the NoData mask) into the grid.
struct MutableBlockView {
    terrain::IntGrid* grid = nullptr;
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;

    /// The read-only view of the same block.
    BlockView as_const() const { return BlockView{grid, x, y, width, height}; }
};

}  // namespace ryk::partition
