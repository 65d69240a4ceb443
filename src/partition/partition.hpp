// Partition: the block views through which predictors see a grid.
#pragma once

#include <cstdint>

#include <vector>

#include "analyzer/analyzer.hpp"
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

/// One leaf block of a partition with the selector's choice for it. It refers
/// to the grid it was cut from, which must outlive it.
struct QuadtreeNode {
    BlockView view;
    analyzer::SelectionResult choice;
};

/// Cost-driven quadtree: a block is split into four quadrants only when they
/// are estimated to cost fewer bits together (one bit charged per tree node).
class QuadtreePartitioner {
public:
    /// Cuts `grid` into tiles of `max_block` (row-major, clipped at the edges)
    /// and each tile by the quadtree; a block whose smaller side is at most
    /// `min_block` (>= 1), or whose estimate is below one bit per pixel, is
    /// never split. `nodes` receives the leaves in Z order, `cost` the total
    /// estimated bits. `selector` must not be used by another thread meanwhile.
    static void partition(terrain::IntGrid const& grid, unsigned max_block, unsigned min_block,
                          analyzer::PredictorSelector const& selector, double& cost,
                          std::vector<QuadtreeNode>& nodes);
};

}  // namespace ryk::partition
