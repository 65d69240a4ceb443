// Superblock scheduling: geometry and indices of work items, regions, thread
// counts, error propagation, and the per-superblock partition of
// for_each_superblock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "analyzer/analyzer.hpp"
#include "coding/coding.hpp"
#include "ryk/io.hpp"
#include "partition/partition.hpp"
#include "predictor/predictor.hpp"
#include "test_support.hpp"

using namespace ryk;
using Item = std::tuple<unsigned, unsigned, unsigned, unsigned, unsigned>;  // sx, sy, w, h, index

namespace {

// Runs the scheduler with a superblock size of 512 and returns what the workers drew, sorted by
// index. Workers finish in no fixed order, so sorting is what lets callers compare against a
// literal list; a missing or repeated item then shows up as an unequal vector.
std::vector<Item> items_of(unsigned gw, unsigned gh, unsigned rx, unsigned ry, unsigned rw, unsigned rh,
                           unsigned threads) {
    std::mutex m;
    std::vector<Item> items;
    core::parallel_for_superblocks(gw, gh, rx, ry, rw, rh, 512, threads, [&](const core::SuperblockNext& next) {
        // The body pulls its own work: it keeps calling next() until an empty value comes back.
        // The same lambda and vector serve every worker, hence the lock around the append.
        while (const auto task = next()) {
            std::lock_guard lock(m);
            items.emplace_back(task->x, task->y, task->width, task->height, task->index);
        }
    });
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return std::get<4>(a) < std::get<4>(b); });
    return items;
}

}  // namespace

TEST(Scheduler, WorkItemsOfGridsAndRegions) {
    // A 1000 x 700 grid is cut at 512 on both axes, leaving 1000 - 512 = 488 columns and 700 - 512
    // = 188 rows for the last superblocks. Indices run row by row.
    const std::vector<Item> whole = {{0, 0, 512, 512, 0}, {512, 0, 488, 512, 1}, {0, 512, 512, 188, 2}, {512, 512, 488, 188, 3}};
    for (unsigned threads : {1u, 2u, 8u}) {
        EXPECT_EQ(items_of(1000, 700, 0, 0, 1000, 700, threads), whole) << threads;
        // The region covers 500 to 519 on both axes and so straddles the cut at 512: it touches
        // four superblocks, and they come back whole, not clipped to the region.
        EXPECT_EQ(items_of(1000, 700, 500, 500, 20, 20, threads), whole) << threads;
    }
    // Columns 600 to 609 fall in the second superblock of the first row. It keeps index 1, its
    // number in the whole grid, although it is the only item of the region.
    EXPECT_EQ(items_of(1000, 700, 600, 100, 10, 10, 2), (std::vector<Item>{{512, 0, 488, 512, 1}}));
    EXPECT_EQ(items_of(512, 512, 0, 0, 512, 512, 3), (std::vector<Item>{{0, 0, 512, 512, 0}}));
    // A region reaching past the grid: items outside it come with zero size.
    const auto past = items_of(600, 100, 0, 0, 1100, 100, 1);
    // The region is 1100 wide and needs three columns of 512, while the 600 wide grid fills only
    // two. The third would start at 1024, past the edge, so both its sizes are 0.
    ASSERT_EQ(past.size(), 3u);
    EXPECT_EQ(past[2], Item(1024, 0, 0, 0, 2));
}

TEST(Scheduler, FirstErrorStopsNewWorkAndIsRethrown) {
    std::atomic<int> processed{0};
    try {
        // 4096 x 512 gives eight superblocks. A single worker takes them in index order, which
        // makes the count of processed items exact.
        core::parallel_for_superblocks(4096, 512, 0, 0, 4096, 512, 512, 1, [&](const core::SuperblockNext& next) {
            while (const auto task = next()) {
                ++processed;
                // std::out_of_range derives from std::logic_error, so the runtime_error handler
                // below is reached only if the scheduler carries the message over into a new
                // exception type.
                if (task->index == 2) throw std::out_of_range("bad superblock 2");
            }
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bad superblock 2");
    }
    EXPECT_EQ(processed.load(), 3);  // 0, 1, 2: nothing after the failure

    // With several threads the first message arrives intact, as runtime_error.
    EXPECT_THROW(core::parallel_for_superblocks(4096, 4096, 0, 0, 4096, 4096, 512, 4,
                                                  [](const core::SuperblockNext&) { throw std::logic_error("x"); }),
                 std::runtime_error);
}

TEST(Scheduler, OneWorkerRunsOnTheCallingThread) {
    // A build without threads (WebAssembly) cannot start one: one worker must
    // not need it. Several workers still get threads of their own.
    for (unsigned threads : {1u, 3u}) {
        std::mutex m;
        std::vector<std::thread::id> ids;
        // The body never calls next(), so each worker records its id once and returns. There are
        // four superblocks, more than the workers asked for.
        core::parallel_for_superblocks(2048, 512, 0, 0, 2048, 512, 512, threads,
                                         [&](const core::SuperblockNext&) {
                                             std::lock_guard lock(m);
                                             ids.push_back(std::this_thread::get_id());
                                         });
        ASSERT_EQ(ids.size(), threads);
        // The calling thread is still alive, so no worker can have been given its id: finding it
        // in the list means that the body ran right here.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), std::this_thread::get_id()), threads == 1 ? 1 : 0) << threads;
    }
}

namespace {

struct Leaf {
    unsigned x, y, w, h;
    const predictor::Predictor* predictor;
    uint8_t residual_id;
    std::vector<int> residuals;
    bool operator==(const Leaf&) const = default;
};

// Partitions the grid and collects the leaves of each superblock under its index. The map's key
// order hides the order in which workers finish.
std::map<unsigned, std::vector<Leaf>> partition_all(const terrain::IntGrid& grid, bool fixed, unsigned threads) {
    const predictor::PredictorSet predictors;
    const auto params = coding::CodingParameters::make(1.0, 0, 0, fixed, threads);
    const analyzer::PredictorSelector selector(predictors.list(), params);
    std::mutex m;
    std::map<unsigned, std::vector<Leaf>> result;
    coding::for_each_superblock(grid, params, selector,
                                [&](const terrain::IntGrid& sb, unsigned sx, unsigned sy, unsigned index,
                                    std::vector<partition::QuadtreeNode>& nodes, double, const analyzer::PredictorSelector&,
                                    double) {
                                    std::vector<Leaf> leaves;
                                    for (auto& n : nodes) {
                                        // Views refer to the superblock's own grid, so their
                                        // corners are relative to it. Adding sx and sy gives
                                        // positions in the whole grid: (64, 0) in the superblock
                                        // at (512, 512) becomes (576, 512).
                                        EXPECT_EQ(n.view.grid, &sb);
                                        leaves.push_back({sx + n.view.x, sy + n.view.y, n.view.width, n.view.height,
                                                          n.choice.predictor, n.choice.residual_predictor_id,
                                                          std::move(n.choice.residuals)});
                                    }
                                    // The leaves are gathered in a local vector first, so the lock
                                    // is held only for the insertion. emplace reports false for a
                                    // key already present, which would expose a superblock
                                    // delivered twice.
                                    std::lock_guard lock(m);
                                    EXPECT_TRUE(result.emplace(index, std::move(leaves)).second);
                                });
    return result;
}

}  // namespace

TEST(ForEachSuperblock, FixedBlocksInRowMajorOrder) {
    std::mt19937 rng(3);
    terrain::IntGrid grid;
    grid.width = 612;
    grid.height = 582;  // superblocks 512 x 512, 100 x 512, 512 x 70, 100 x 70
    grid.values.resize(grid.width * grid.height);
    for (auto& v : grid.values) v = static_cast<int>(rng() % 300);
    const auto leaves = partition_all(grid, true, 2);
    ASSERT_EQ(leaves.size(), 4u);
    // A full superblock holds 512 / 64 = 8 blocks per side, 64 in all. Leaf 10, for example, must
    // sit at x = 2 * 64 = 128 and y = 1 * 64 = 64.
    EXPECT_EQ(leaves.at(0).size(), 64u);
    for (std::size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(leaves.at(0)[i].x, (i % 8) * 64);
        EXPECT_EQ(leaves.at(0)[i].y, (i / 8) * 64);
    }
    const auto& corner = leaves.at(3);
    ASSERT_EQ(corner.size(), 4u);
    // The corner superblock is 100 x 70, so its blocks are 64 and 36 wide, 64 and 6 high:
    // remainders stay as narrow blocks of their own and are not merged into a neighbour.
    const std::tuple<unsigned, unsigned, unsigned, unsigned> expected[] = {
        {512, 512, 64, 64}, {576, 512, 36, 64}, {512, 576, 64, 6}, {576, 576, 36, 6}};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(std::tie(corner[i].x, corner[i].y, corner[i].w, corner[i].h), expected[i]) << i;
}

TEST(ForEachSuperblock, SameLeavesWithOneAndEightThreads) {
    RYK_REQUIRE_DEM(path, "srtm1_bigtujunga_utm11n.tif");
    io::RasterInfo info;
    const auto grid = io::read_gdal_quantized(path.string(), 1.0, info);
    const auto one = partition_all(grid, false, 1);
    EXPECT_EQ(one.size(), 6u);  // 1197 x 643: 3 x 2 superblocks
    EXPECT_TRUE(one == partition_all(grid, false, 8));
}
