// The predictor selector's rules and the quadtree partitioner, on small
// crafted blocks whose outcome is known, and on real terrain.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <tuple>

#include "analyzer/analyzer.hpp"
#include "ryk/io.hpp"
#include "partition/partition.hpp"
#include "predictor/predictor.hpp"
#include "transform/cdf53.hpp"
#include "test_support.hpp"

using namespace ryk;
using analyzer::PredictorSelector;
using analyzer::SelectionResult;
using partition::BlockView;
using predictor::PredictorId;

namespace {

// A predictor that reports a chosen frozen id, counts its calls, records the
// values of the grid it was given and returns fixed residuals.
class FakePredictor final : public predictor::Predictor {
public:
    // An empty residual list means zeros sized to the block; a non-empty one is returned as it is
    // whatever the block, so the caller must give it one value per pixel.
    FakePredictor(PredictorId id, std::vector<int> residuals = {}) : id_(id), residuals_(std::move(residuals)) {}
    void encode(BlockView const& block, std::vector<int>& residuals, std::vector<int>& params) const override {
        ++calls;
        // Copies the values of the whole grid, not just the block. A test can then inspect them
        // after select() has returned, even if the grid was a temporary plane.
        seen.push_back(block.grid->values);
        if (residuals_.empty()) {
            residuals.assign(static_cast<std::size_t>(block.width) * block.height, 0);
        } else {
            residuals = residuals_;
        }
        params.clear();
    }
    void decode(std::vector<int> const&, std::vector<int> const&, partition::MutableBlockView&) const override {}
    const char* display_name() const override { return "fake"; }
    PredictorId frozen_id() const override { return id_; }

    // Mutable because encode() is const. Neither member is synchronised, so a fake must not be
    // shared between threads.
    mutable int calls = 0;
    mutable std::vector<std::vector<int>> seen;

private:
    PredictorId id_;
    std::vector<int> residuals_;
};

// Calls f once per pixel, row by row from the top left. Lambdas that draw from a random generator
// depend on this order to produce the same grid on each run. The nodata mask is all zero, marking
// no pixel.
terrain::IntGrid make_grid(uint32_t w, uint32_t h, const std::function<int(uint32_t, uint32_t)>& f) {
    terrain::IntGrid g;
    g.width = w;
    g.height = h;
    g.values.resize(static_cast<std::size_t>(w) * h);
    g.nodata_mask.assign(g.values.size(), 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) g.values[static_cast<std::size_t>(y) * w + x] = f(x, y);
    return g;
}

// Mind the order: this helper takes the pipeline before the model, while make() takes the model
// before the pipeline.
coding::PipelineContext context_for(double precision, int pipeline = 0, int model = 0) {
    return coding::PipelineContext::make(precision, model, pipeline, false, 1);
}

}  // namespace

TEST(Selector, FlatBlockTriesLeftOnly) {
    const auto grid = make_grid(16, 16, [](uint32_t, uint32_t) { return 42; });
    // Left is deliberately second in the list, so the zero count for Gradient shows that the
    // flat-block rule, not list order, decided.
    FakePredictor gradient(PredictorId::Gradient), left(PredictorId::Left), gap(PredictorId::Gap);
    const PredictorSelector selector({&gradient, &left, &gap}, context_for(1.0));
    const SelectionResult r = selector.select({&grid, 0, 0, 16, 16});
    EXPECT_EQ(r.predictor, &left);
    EXPECT_EQ(gradient.calls, 0);
    EXPECT_EQ(gap.calls, 0);

    // Without Left among the candidates, the whole list is tried.
    FakePredictor a(PredictorId::Gradient), b(PredictorId::Gap);
    PredictorSelector({&a, &b}, context_for(1.0)).select({&grid, 0, 0, 16, 16});
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
}

TEST(Selector, RangeFilterAt200) {
    for (int range : {200, 201}) {
        // One pixel differs from an otherwise zero block, so maximum minus minimum is exactly the
        // loop's value. At 200 the three candidates run; at 201 JPEG-LS and Polynomial are dropped
        // and Gradient remains.
        const auto grid = make_grid(8, 8, [&](uint32_t x, uint32_t y) { return (x == 7 && y == 7) ? range : 0; });
        FakePredictor gradient(PredictorId::Gradient), jls(PredictorId::JpegLs), poly(PredictorId::Polynomial);
        PredictorSelector({&gradient, &jls, &poly}, context_for(1.0)).select({&grid, 0, 0, 8, 8});
        EXPECT_EQ(gradient.calls, 1) << range;
        EXPECT_EQ(jls.calls, range == 200 ? 1 : 0) << range;
        EXPECT_EQ(poly.calls, range == 200 ? 1 : 0) << range;
    }
    // A rough block given only JPEG-LS and Polynomial still evaluates them.
    const auto rough = make_grid(8, 8, [](uint32_t x, uint32_t) { return static_cast<int>(x) * 1000; });
    FakePredictor jls(PredictorId::JpegLs), poly(PredictorId::Polynomial);
    EXPECT_EQ(PredictorSelector({&jls, &poly}, context_for(1.0)).select({&rough, 0, 0, 8, 8}).predictor, &jls);
    EXPECT_EQ(poly.calls, 1);
}

TEST(Selector, PlaneIsGradientWithZeroResiduals) {
    const auto grid = make_grid(40, 40, [](uint32_t x, uint32_t y) { return 100 + 3 * static_cast<int>(x) - 2 * static_cast<int>(y); });
    predictor::PredictorSet set;
    const PredictorSelector selector(set.list(), context_for(1.0));
    // Starting at (8, 8) gives the block real pixels to its left and above. On a plane, left plus
    // above minus above-left is exact: at (8, 8) it is 105 + 110 - 107 = 108, the value itself.
    const SelectionResult r = selector.select({&grid, 8, 8, 16, 16});
    ASSERT_EQ(r.predictor, &set.gradient);
    EXPECT_EQ(r.residual_predictor_id, 0);
    EXPECT_FALSE(r.has_residual_predictor);
    EXPECT_EQ(r.residuals, std::vector<int>(256, 0));
    // All-zero residuals: the estimate is that of one run of 255 and one of 1.
    EXPECT_DOUBLE_EQ(r.cost_bits, 8.0 + analyzer::estimate_shannon_bits(r.residuals, nullptr, 16, 16, nullptr, nullptr, nullptr));
}

TEST(Selector, TiesKeepTheEarlierPredictor) {
    const auto grid = make_grid(12, 9, [](uint32_t x, uint32_t y) { return static_cast<int>((x * 7 + y * 13) % 11); });
    // Two instances of one class yield identical residuals and costs, so only the list position
    // can separate them. Swapping the list rules out a choice made on anything else.
    predictor::LeftPredictor first, second;
    EXPECT_EQ(PredictorSelector({&first, &second}, context_for(1.0)).select({&grid, 0, 0, 12, 9}).predictor, &first);
    EXPECT_EQ(PredictorSelector({&second, &first}, context_for(1.0)).select({&grid, 0, 0, 12, 9}).predictor, &second);
}

TEST(Selector, SecondOrderEntryMarginIsStrict) {
    // Residuals of n ones in one row cost n remainder bits; their Average
    // residuals [1, 0, ..., 0] cost 3 bits (two class symbols and one remainder
    // bit), so the saving is n - 3: exactly 16 at n = 19.
    for (uint32_t n : {19u, 20u}) {
        // The ramp only keeps the block from being flat. What gets costed is the fake's row of
        // ones, whatever the grid holds.
        const auto grid = make_grid(n, 1, [](uint32_t x, uint32_t) { return static_cast<int>(x); });
        FakePredictor ones(PredictorId::Left, std::vector<int>(n, 1));
        const SelectionResult r = PredictorSelector({&ones}, context_for(1.0)).select({&grid, 0, 0, n, 1});
        // At n = 19 the saving of 16 bits equals the margin and is not enough: the residuals stay
        // as they were and the cost is the fixed 8 bits plus 19.
        if (n == 19) {
            EXPECT_EQ(r.residual_predictor_id, 0);
            EXPECT_EQ(r.residuals, std::vector<int>(n, 1));
            EXPECT_EQ(r.cost_bits, 8.0 + 19.0);
        } else {
            EXPECT_EQ(r.residual_predictor_id, static_cast<uint8_t>(analyzer::ResidualPredictorId::Average));
            EXPECT_TRUE(r.has_residual_predictor);
            // The first one has nothing before it to be predicted from and remains; each later one
            // is predicted exactly and becomes 0.
            std::vector<int> expected(n, 0);
            expected[0] = 1;
            EXPECT_EQ(r.residuals, expected);
            // 20 bits before and 3 after make a saving of 17, just above the margin. The cost
            // below already has it taken off: 8 + 3 = 11, not 28.
            EXPECT_EQ(r.residual_savings_bits, 17.0);
            EXPECT_EQ(r.cost_bits, 8.0 + 3.0);
        }
    }
}

TEST(Selector, HighZeroShortcutSkipsSecondOrder) {
    // 96 % zeros: the second-order search is skipped even where it would help.
    std::vector<int> residuals(100, 0);
    // The spikes land at positions 0, 25, 50 and 75, leaving 96 zeros out of 100. Getting the same
    // vector back with id 0 means no second-order step was applied.
    for (int i = 0; i < 4; ++i) residuals[i * 25] = 1000;
    const auto grid = make_grid(100, 1, [](uint32_t x, uint32_t) { return static_cast<int>(x); });
    FakePredictor fake(PredictorId::Left, residuals);
    const SelectionResult r = PredictorSelector({&fake}, context_for(1.0)).select({&grid, 0, 0, 100, 1});
    EXPECT_EQ(r.residual_predictor_id, 0);
    EXPECT_EQ(r.residuals, residuals);
}

TEST(Selector, EmptyListAndWaveletLevels) {
    const auto grid = make_grid(40, 45, [](uint32_t x, uint32_t y) { return static_cast<int>(x * x + 3 * y); });
    // With no candidates the result keeps a null predictor and an infinite cost, so a caller must
    // check the pointer before using it.
    const SelectionResult none = PredictorSelector({}, context_for(1.0)).select({&grid, 0, 0, 10, 10});
    EXPECT_EQ(none.predictor, nullptr);
    EXPECT_TRUE(none.residuals.empty());
    EXPECT_TRUE(std::isinf(none.cost_bits));

    // Levels follow the smaller side, by how often it can be halved before reaching 1: 1 gives 0,
    // 3 gives 1, 7 gives 2 and 8 gives 3. A side of 17 could be halved four times but is expected
    // to stop at 3.
    struct Case {
        uint32_t w, h, levels;
    } cases[] = {{1, 8, 0}, {3, 40, 1}, {7, 7, 2}, {8, 8, 3}, {33, 17, 3}};
    // The second argument picks pipeline 1, the wavelet. It yields a result although the predictor
    // list is empty.
    const PredictorSelector wavelet({}, context_for(1.0, 1));
    // The block starts at row 3 and is 43 high, so it ends at 46, one row more than the grid's 45.
    EXPECT_THROW(wavelet.select({&grid, 2, 3, 3, 43}), std::invalid_argument);  // past the grid's bottom
    for (const auto& c : cases) {
        const SelectionResult r = wavelet.select({&grid, 2, 3, c.w, c.h});
        std::vector<int> expected;
        for (uint32_t y = 0; y < c.h; ++y)
            for (uint32_t x = 0; x < c.w; ++x) expected.push_back(grid.values[(3 + y) * 40 + 2 + x]);
        // The transform works in place on the copied block. With 0 levels it is skipped, and the
        // raw values themselves are the expected residuals.
        if (c.levels > 0) transform::CDF53Transform::forward_2d(expected, c.w, c.h, c.levels);
        EXPECT_EQ(r.residuals, expected) << c.w << "x" << c.h;
        EXPECT_EQ(r.predictor, nullptr);
        // No 8 bits are added here, unlike the cost of a block coded with a predictor.
        EXPECT_DOUBLE_EQ(r.cost_bits, analyzer::estimate_shannon_bits(expected, nullptr, c.w, c.h, nullptr, nullptr, nullptr));
    }
}

TEST(Selector, FractionalPlanesExposeTheBlockAndItsBorder) {
    // 6 x 5 grid; the block is (2, 1, 3, 3); -17 sits left of it at (1, 2).
    const auto grid = make_grid(6, 5, [](uint32_t x, uint32_t y) { return (x == 1 && y == 2) ? -17 : static_cast<int>(10 * x + y + 100); });
    FakePredictor left(PredictorId::Left);
    // Precision 0.1 means a scale of 10: each value is split into value / 10 and value % 10, and
    // the two planes are predicted one after the other.
    const SelectionResult r = PredictorSelector({&left}, context_for(0.1)).select({&grid, 2, 1, 3, 3});
    ASSERT_EQ(left.seen.size(), 2u);  // the quotient plane, then the remainder plane
    const auto& quotient = left.seen[0];
    const auto& remainder = left.seen[1];
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 6; ++x) {
            const std::size_t i = y * 6 + x;
            // The block spans columns 2 to 4 and rows 1 to 3. One more column on the left and one
            // more row on top are filled in for prediction; column 5 and row 4 must stay 0.
            const bool exposed = x >= 1 && x <= 4 && y <= 3;
            EXPECT_EQ(quotient[i], exposed ? grid.values[i] / 10 : 0) << x << "," << y;
            EXPECT_EQ(remainder[i], exposed ? grid.values[i] % 10 : 0) << x << "," << y;
        }
    // C++ division truncates toward zero, so -17 splits into -1 and -7, and -1 * 10 - 7 restores
    // it. Flooring would give -2 and 3 instead.
    EXPECT_EQ(quotient[2 * 6 + 1], -1);
    EXPECT_EQ(remainder[2 * 6 + 1], -7);
    EXPECT_EQ(r.residuals.size(), 18u);  // two planes
    EXPECT_TRUE(r.remainder_raw || r.remainder_predictor == &left);
}

TEST(Selector, FractionalRemainderCandidatesAndRaw) {
    // Scale 2: remainders alternate 0/1 in a checkerboard, which no predictor
    // captures better than the raw values; a smooth quotient plane.
    const auto grid = make_grid(32, 32, [](uint32_t x, uint32_t y) { return static_cast<int>(2 * (x + y) + ((x + y) % 2)); });
    predictor::PredictorSet set;
    const PredictorSelector selector(set.list(), context_for(0.5));
    const SelectionResult r = selector.select({&grid, 0, 0, 32, 32});
    ASSERT_NE(r.predictor, nullptr);
    ASSERT_EQ(r.residuals.size(), 2u * 32 * 32);
    // Either outcome is accepted, but each has its own rules. Raw remainders carry a null
    // predictor and follow the 32 * 32 = 1024 quotient residuals; otherwise the predictor must be
    // one of three ids.
    if (r.remainder_raw) {
        EXPECT_EQ(r.remainder_predictor, nullptr);
        for (std::size_t i = 0; i < 1024; ++i) EXPECT_EQ(r.residuals[1024 + i], grid.values[i] % 2);
    } else {
        const auto id = r.remainder_predictor->frozen_id();
        EXPECT_TRUE(id == PredictorId::Gradient || id == PredictorId::Left || id == PredictorId::Gap);
    }
}

TEST(Quadtree, EmptyAndSmallGrids) {
    predictor::PredictorSet set;
    const PredictorSelector selector(set.list(), context_for(1.0));
    // Both outputs start with stale content, three nodes and a cost of 5, to show that the
    // partitioner resets them even when the grid is empty.
    std::vector<partition::QuadtreeNode> nodes(3);
    double cost = 5;
    partition::QuadtreePartitioner::partition(terrain::IntGrid{}, 512, 64, selector, cost, nodes);
    EXPECT_TRUE(nodes.empty());
    EXPECT_EQ(cost, 0.0);

    std::mt19937 rng(1);
    // Only 64 wide, the block is not split although it is 200 high and filled with noise.
    const auto small = make_grid(64, 200, [&](uint32_t, uint32_t) { return static_cast<int>(rng() % 5000); });
    partition::QuadtreePartitioner::partition(small, 512, 64, selector, cost, nodes);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(std::tie(nodes[0].view.x, nodes[0].view.y, nodes[0].view.width, nodes[0].view.height),
              std::make_tuple(0u, 0u, 64u, 200u));
    // A lone leaf costs one bit for its node on top of the selector's choice.
    EXPECT_EQ(cost, 1.0 + nodes[0].choice.cost_bits);
}

TEST(Quadtree, SplitGeometryOfOddBlock) {
    // Wild noise in the top-left quadrant only: coding it apart saves the
    // mixture's entropy, so the 65 x 65 block splits at 32.
    std::mt19937 rng(7);
    const auto grid = make_grid(65, 65, [&](uint32_t x, uint32_t y) {
        return (x < 32 && y < 32) ? static_cast<int>(rng() % (1u << 20)) : static_cast<int>(rng() % 2);
    });
    predictor::PredictorSet set;
    const PredictorSelector selector(set.list(), context_for(1.0));
    std::vector<partition::QuadtreeNode> nodes;
    double cost = 0;
    partition::QuadtreePartitioner::partition(grid, 512, 64, selector, cost, nodes);
    ASSERT_EQ(nodes.size(), 4u);
    // Halving 65 rounds down to 32, and the right and lower parts take the remaining 33. The
    // leaves are smaller than 64, so that argument limits which blocks may be split, not how small
    // a leaf can get.
    const std::tuple<uint32_t, uint32_t, uint32_t, uint32_t> expected[] = {
        {0, 0, 32, 32}, {32, 0, 33, 32}, {0, 32, 32, 33}, {32, 32, 33, 33}};
    double leaves = 0;
    for (int i = 0; i < 4; ++i) {
        const auto& v = nodes[i].view;
        EXPECT_EQ(std::tie(v.x, v.y, v.width, v.height), expected[i]) << i;
        leaves += 1.0 + nodes[i].choice.cost_bits;
    }
    // With a bit for each of the four leaves, this makes 5 bits on top of the choices.
    EXPECT_DOUBLE_EQ(cost, 1.0 + leaves);  // one bit for the inner node
}

TEST(Quadtree, TilesOfALargeGrid) {
    const auto grid = make_grid(1000, 700, [](uint32_t, uint32_t) { return 7; });
    predictor::PredictorSet set;
    const PredictorSelector selector(set.list(), context_for(1.0));
    std::vector<partition::QuadtreeNode> nodes;
    double cost = 0;
    partition::QuadtreePartitioner::partition(grid, 512, 64, selector, cost, nodes);
    ASSERT_EQ(nodes.size(), 4u);  // flat tiles cost below a bit per pixel: never split
    // A grid larger than 512 is first cut into tiles, listed row by row, with the last column and
    // row clipped to 488 and 188. No pixel count has to be a power of two.
    const std::tuple<uint32_t, uint32_t, uint32_t, uint32_t> expected[] = {
        {0, 0, 512, 512}, {512, 0, 488, 512}, {0, 512, 512, 188}, {512, 512, 488, 188}};
    for (int i = 0; i < 4; ++i) {
        const auto& v = nodes[i].view;
        EXPECT_EQ(std::tie(v.x, v.y, v.width, v.height), expected[i]) << i;
        // The tiles are constant, so the flat-block rule settles on Left.
        EXPECT_EQ(nodes[i].choice.predictor, &set.left);
    }
}

TEST(Quadtree, LeavesCoverRealTerrainInZOrder) {
    RYK_REQUIRE_DEM(path, "srtm3_alps_n47e009.tif");
    io::RasterInfo info;
    const auto full = io::read_gdal_quantized(path.string(), 1.0, info);
    // Cuts a 512 x 512 window starting at (300, 300). That is exactly one tile, so a single
    // quadtree covers it and its leaves can be checked against one Z curve.
    const auto grid = make_grid(512, 512, [&](uint32_t x, uint32_t y) { return full.values[(y + 300) * full.width + x + 300]; });
    predictor::PredictorSet set;
    const PredictorSelector selector(set.list(), context_for(1.0));
    std::vector<partition::QuadtreeNode> nodes;
    double cost = 0;
    partition::QuadtreePartitioner::partition(grid, 512, 64, selector, cost, nodes);
    // An unsplit tile would pass the checks on coverage and order trivially, so at least one split
    // is required.
    ASSERT_GT(nodes.size(), 1u);
    std::vector<int> covered(512 * 512, 0);
    double leaves = 0;
    uint64_t last_z = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto& v = nodes[i].view;
        // Halving a 512 square evenly gives only these four sizes, since blocks of 64 are not
        // split further.
        EXPECT_TRUE(v.width == v.height && (v.width == 64 || v.width == 128 || v.width == 256 || v.width == 512));
        // Counts how many leaves claim each pixel. A gap leaves 0 and an overlap leaves 2 or more,
        // so the final count of ones catches both.
        for (uint32_t y = v.y; y < v.y + v.height; ++y)
            for (uint32_t x = v.x; x < v.x + v.width; ++x) ++covered[y * 512 + x];
        leaves += nodes[i].choice.cost_bits;
        // Z order: the Morton code of each leaf's corner increases.
        uint64_t z = 0;
        // Interleaves the corner's bits, x on even and y on odd positions; 9 bits suffice for
        // coordinates below 512. A corner at (64, 0) gives 4096 and (0, 64) gives 8192, so the
        // right neighbour comes before the one below.
        for (int b = 0; b < 9; ++b) z |= (uint64_t{(v.x >> b) & 1u} << (2 * b)) | (uint64_t{(v.y >> b) & 1u} << (2 * b + 1));
        // The first leaf is skipped because its corner (0, 0) has code 0, which is not greater
        // than the initial last_z.
        if (i > 0) {
            EXPECT_GT(z, last_z);
        }
        last_z = z;
    }
    EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), 512 * 512);
    // The sum covers only the leaves' choices. Inner nodes are charged too, so after a split the
    // total must exceed that sum plus one bit per leaf.
    EXPECT_GT(cost, leaves + static_cast<double>(nodes.size()));  // every node is charged one bit
}
