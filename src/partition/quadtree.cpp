/*
 * Cuts a grid into tiles and each tile recursively into blocks, keeping at every level whichever
 * is estimated cheaper, the whole block or its four quadrants. partition resets the outputs and
 * walks the tiles. partition_block prices a block with the selector first, then recurses into a
 * separate list and cost, and passes the children up only if they win.
 */
#include <algorithm>
#include <iterator>

#include "analyzer/analyzer.hpp"
#include "partition/partition.hpp"

namespace ryk::partition {
namespace {

// Appends the leaves of block (x, y, w, h) to `nodes` in Z order and adds
// their cost, one bit per tree node included, to `cost`.
void partition_block(const terrain::IntGrid& grid, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                     unsigned min_block, const analyzer::PredictorSelector& selector, double& cost,
                     std::vector<QuadtreeNode>& nodes) {
    if (w == 0 || h == 0) return;
    const BlockView view{&grid, x, y, w, h};
    analyzer::SelectionResult choice = selector.select(view);
    const double bits = choice.cost_bits;

    // Never split a block at its smallest size or one already below one bit per pixel.
    if (min_block < std::min(w, h) && !(static_cast<double>(w) * static_cast<double>(h) > bits)) {
        // Odd sides give the extra pixel to the right and bottom: 5 becomes 2 and 3. With
        // min_block >= 1 both sides are at least 2 here, so each quadrant is smaller than its
        // parent and the recursion ends.
        const uint32_t w0 = w / 2, w1 = w - w0, h0 = h / 2, h1 = h - h0;
        std::vector<QuadtreeNode> children;
        double children_cost = 0.0;
        if (w > 1 && h > 1) partition_block(grid, x, y, w0, h0, min_block, selector, children_cost, children);
        if (h > 1) partition_block(grid, x + w0, y, w1, h0, min_block, selector, children_cost, children);
        if (w > 1) partition_block(grid, x, y + h0, w0, h1, min_block, selector, children_cost, children);
        partition_block(grid, x + w0, y + h0, w1, h1, min_block, selector, children_cost, children);
        const double split_cost = 1.0 + children_cost;
        // The children's cost already holds a bit per node below. At 100 bits whole, children of
        // 99 win with 100 against 101; children of 100 tie and the block stays whole.
        if (1.0 + bits > split_cost) {
            nodes.insert(nodes.end(), std::make_move_iterator(children.begin()),
                         std::make_move_iterator(children.end()));
            cost += split_cost;
            return;
        }
    }
    nodes.push_back(QuadtreeNode{view, std::move(choice)});
    cost += 1.0 + bits;
}

}  // namespace

void QuadtreePartitioner::partition(terrain::IntGrid const& grid, unsigned max_block, unsigned min_block,
                                    analyzer::PredictorSelector const& selector, double& cost,
                                    std::vector<QuadtreeNode>& nodes) {
    nodes.clear();
    cost = 0.0;
    if (grid.width == 0 || grid.height == 0) return;
    for (uint32_t ty = 0; ty < grid.height; ty += max_block)
        for (uint32_t tx = 0; tx < grid.width; tx += max_block)
            partition_block(grid, tx, ty, std::min(max_block, grid.width - tx), std::min(max_block, grid.height - ty),
                            min_block, selector, cost, nodes);
}

}  // namespace ryk::partition
