// The quadtree partition of a superblock into the leaf blocks the encoder codes.
#pragma once

#include <cstdint>

#include <vector>

#include "analyzer/analyzer.hpp"
#include "partition/block_view.hpp"
#include "ryk/terrain.hpp"

namespace ryk::partition {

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
