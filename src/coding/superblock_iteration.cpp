/*
 * Cuts the grid into superblocks, copies each into a buffer of its worker, splits it into blocks
 * with chosen predictors and calls the visitor on the result. The blocks come from a fixed tiling
 * or from the quadtree partitioner. The visitor gets references to buffers that the worker's next
 * superblock overwrites, so it must copy whatever it keeps.
 */
#include <algorithm>
#include <chrono>

#include "analyzer/analyzer.hpp"
#include "coding/coding.hpp"
#include "partition/partition.hpp"

namespace ryk::coding {

void for_each_superblock(terrain::IntGrid const& grid, CodingParameters const& params,
                         analyzer::PredictorSelector const& selector, SuperblockVisitor const& visit) {
    parallel_for_superblocks(
        grid.width, grid.height, 0, 0, grid.width, grid.height, kSuperblockSize, params.num_threads,
        [&](const SuperblockNext& next) {
            // Per worker: its own selector (select writes its buffers), one
            // superblock grid and one node vector reused for every superblock.
            analyzer::PredictorSelector own = selector;
            terrain::IntGrid superblock;
            std::vector<partition::QuadtreeNode> nodes;
            while (const auto task = next()) {
                const unsigned sx = task->x, sy = task->y, w = task->width, h = task->height;
                [[maybe_unused]] const unsigned index = task->index;
                if (w == 0 || h == 0) continue;
                superblock.width = w;
                superblock.height = h;
                superblock.values.resize(static_cast<std::size_t>(w) * h);
                // Zeroed first so that a grid without a mask still yields a full-size mask, with
                // every pixel valid.
                superblock.nodata_mask.assign(static_cast<std::size_t>(w) * h, 0);
                for (unsigned i = 0; i < h; ++i) {
                    // In a grid 1000 wide, row 1 of the superblock at sx = 512, sy = 0 starts at
                    // 1512 and goes to 488, its own width.
                    const std::size_t src = static_cast<std::size_t>(sy + i) * grid.width + sx;
                    const std::size_t dst = static_cast<std::size_t>(i) * w;
                    std::copy_n(grid.values.begin() + src, w, superblock.values.begin() + dst);
                    if (!grid.nodata_mask.empty())
                        std::copy_n(grid.nodata_mask.begin() + src, w, superblock.nodata_mask.begin() + dst);
                }
                nodes.clear();
                const auto t0 = std::chrono::system_clock::now();
                double cost = 0.0;
                if (params.disable_quadtree) {
                    // Blocks at the right and bottom edges are clipped: with a block size of 64, a
                    // width of 100 gives 64 and 36. The cost stays 0 on this path.
                    for (unsigned by = 0; by < h; by += kFixedBlockSize)
                        for (unsigned bx = 0; bx < w; bx += kFixedBlockSize) {
                            const partition::BlockView view{&superblock, bx, by, std::min(kFixedBlockSize, w - bx),
                                                            std::min(kFixedBlockSize, h - by)};
                            nodes.push_back(partition::QuadtreeNode{view, own.select(view)});
                        }
                } else {
                    partition::QuadtreePartitioner::partition(superblock, kSuperblockSize, kFixedBlockSize, own,
                                                              cost, nodes);
                }
                // Counted in nanoseconds and divided as a double, which keeps fractions: 1500000
                // ns become 1.5 ms. The copying above is left out.
                const double quadtree_ms =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - t0)
                        .count() / 1e6;
                // The views in nodes point into superblock, so both must stay unchanged until the
                // visitor returns.
                visit(superblock, sx, sy, index, nodes, cost, own, quadtree_ms);
            }
        });
}

}  // namespace ryk::coding
