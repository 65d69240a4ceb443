// Predictors: decode(encode(block)) restores every pixel for every predictor,
// block size, block position and value range (32-bit wrap-around included);
// the exact predictions that pin the coded format; parameter checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "predictor/predictor.hpp"
#include "test_support.hpp"

namespace {

using ryk::partition::BlockView;
using ryk::partition::MutableBlockView;
using ryk::predictor::Predictor;
using ryk::predictor::PredictorId;
using ryk::terrain::IntGrid;

// Used as sample values and as parameters, these two ends of the int32 range push differences past
// 32 bits; for example kMax minus kMin only fits after wrap-around.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// The switch has no default, so an id outside the six cases falls through to the null pointer at
// the end. Callers dereference the result without a check, so a new predictor needs a case here
// before it joins a test list.
std::unique_ptr<Predictor> make_predictor(PredictorId id) {
    switch (id) {
        case PredictorId::Gradient: return std::make_unique<ryk::predictor::GradientPredictor>();
        case PredictorId::Left: return std::make_unique<ryk::predictor::LeftPredictor>();
        case PredictorId::JpegLs: return std::make_unique<ryk::predictor::JpegLsPredictor>();
        case PredictorId::Polynomial: return std::make_unique<ryk::predictor::PolynomialPredictor>();
        case PredictorId::Gap: return std::make_unique<ryk::predictor::GapPredictor>();
        case PredictorId::LeastSquares: return std::make_unique<ryk::predictor::LeastSquaresPredictor>();
    }
    return nullptr;
}

// Tells check_round_trip whether the pixels around the block matter to the predictor. A predictor
// missing from this list gets its surroundings overwritten before decode, which would break one
// that predicts from the pixels left of or above the block.
bool reads_outside_block(PredictorId id) {
    return id == PredictorId::Gradient || id == PredictorId::Left || id == PredictorId::JpegLs;
}

// The three kinds differ in residual size: Smooth gives small differences, Random covers the full
// int32 range, and Extreme picks values at or next to the ends of the range and around zero, where
// arithmetic wraps most often.
enum class Values { Smooth, Random, Extreme };

// The content depends only on the size, the kind and the seed, so a failing case can be rebuilt
// from its arguments. The mask is all zeros, meaning that no pixel is marked.
IntGrid make_grid(uint32_t width, uint32_t height, Values kind, uint32_t seed) {
    IntGrid g;
    g.width = width;
    g.height = height;
    g.values.resize(static_cast<std::size_t>(width) * height);
    g.nodata_mask.assign(g.values.size(), 0);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> any(kMin, kMax);
    std::uniform_int_distribution<int32_t> small(-3, 3);
    // The modulus used for Extreme must equal the number of entries here, which is seven; a
    // shorter list would be read past its end.
    const int32_t extremes[] = {kMin, kMax, 0, -1, 1, kMin + 1, kMax - 1};
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            int32_t& v = g.values[static_cast<std::size_t>(y) * width + x];
            switch (kind) {
                // A tilted surface with a slight twist and noise of up to 3. At x = 5, y = 4 it is
                // 1000 + 15 + 8 + 20 / 16 = 1024 before the noise.
                case Values::Smooth: v = 1000 + static_cast<int32_t>(3 * x + 2 * y + (x * y) / 16) + small(rng); break;
                case Values::Random: v = any(rng); break;
                case Values::Extreme: v = extremes[rng() % 7]; break;
            }
        }
    return g;
}

// The tests fill this by position: grid size first, then the block's corner, then the block's
// size. Reordering the fields would silently change the meaning of each initializer.
struct Block {
    uint32_t grid_width, grid_height, x, y, width, height;
};

std::string describe(const Block& b) {
    return std::to_string(b.width) + "x" + std::to_string(b.height) + " at (" + std::to_string(b.x) + "," +
           std::to_string(b.y) + ") in " + std::to_string(b.grid_width) + "x" + std::to_string(b.grid_height);
}

// Both ranges are half open. For a block at x = 33 with width 7, columns 33 to 39 are inside and
// 40 is not.
bool inside(const Block& b, uint32_t x, uint32_t y) {
    return x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height;
}

// The parameter is only the id; each test builds its own predictor from it, so no predictor object
// is shared between tests.
class PredictorRoundTrip : public ::testing::TestWithParam<PredictorId> {};

// Encodes a block, then decodes it into a grid whose block pixels (and, for
// block-local predictors, every other pixel too) hold garbage: the block must
// come back exactly, and nothing outside it may be written.
void check_round_trip(const Predictor& p, const Block& b, Values kind, uint32_t seed) {
    // The kind appears in the trace as a number: 0 is Smooth, 1 is Random, 2 is Extreme.
    SCOPED_TRACE(describe(b) + " values " + std::to_string(static_cast<int>(kind)));
    const IntGrid source = make_grid(b.grid_width, b.grid_height, kind, seed);
    IntGrid grid = source;
    // Both vectors start with leftovers, because encode must replace their content and not append
    // to it. Appended residuals would make the size two too large, and a leftover 9 in front of
    // the parameters would be handed on to decode.
    std::vector<int> residuals{7, 7};
    std::vector<int> params{9};
    p.encode(BlockView{&grid, b.x, b.y, b.width, b.height}, residuals, params);
    ASSERT_EQ(residuals.size(), std::size_t{b.width} * b.height);
    ASSERT_EQ(grid.values, source.values) << "encode modified the grid";

    const bool local = !reads_outside_block(p.frozen_id());
    // A different seed keeps the garbage from matching the source when the source itself is
    // Random; with the same seed a decoder that wrote nothing would pass.
    const IntGrid garbage = make_grid(b.grid_width, b.grid_height, Values::Random, seed + 1);
    IntGrid target = source;
    // Predictors that read their neighbours keep the true pixels outside the block, since the
    // decoder must see there what the encoder saw. For block-local ones the whole grid is
    // replaced, so any read outside the block shows up as a wrong pixel.
    for (uint32_t y = 0; y < b.grid_height; ++y)
        for (uint32_t x = 0; x < b.grid_width; ++x)
            if (local || inside(b, x, y)) {
                const std::size_t i = static_cast<std::size_t>(y) * b.grid_width + x;
                target.values[i] = garbage.values[i];
            }
    // Pixels outside the block are compared with this copy and not with the source, because for
    // block-local predictors they hold garbage at this point and must still hold the same garbage
    // after decode.
    const IntGrid before = target;
    MutableBlockView view{&target, b.x, b.y, b.width, b.height};
    p.decode(residuals, params, view);
    for (uint32_t y = 0; y < b.grid_height; ++y)
        for (uint32_t x = 0; x < b.grid_width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * b.grid_width + x;
            const int32_t expected = inside(b, x, y) ? source.values[i] : before.values[i];
            ASSERT_EQ(target.values[i], expected) << "pixel (" << x << "," << y << ")";
        }

    if (local) {
        // Same block, different surroundings: the same residuals and parameters.
        std::vector<int> residuals2, params2;
        // After the checks above, target holds the true block within garbage surroundings, so a
        // difference in the output can only come from pixels outside the block.
        p.encode(BlockView{&target, b.x, b.y, b.width, b.height}, residuals2, params2);
        EXPECT_EQ(residuals2, residuals);
        EXPECT_EQ(params2, params);
    }
}

TEST_P(PredictorRoundTrip, RestoresEveryPixelAtEveryPositionAndSize) {
    const auto p = make_predictor(GetParam());
    // The list covers single pixels at the first corner, in the middle and at the last corner,
    // one-pixel-wide and one-pixel-high blocks, blocks touching each grid edge, and the whole
    // grid. Missing neighbours and thin shapes are where predictors take their special paths.
    const Block blocks[] = {
        {40, 37, 0, 0, 1, 1},   {40, 37, 20, 15, 1, 1}, {40, 37, 39, 36, 1, 1}, {40, 37, 0, 3, 1, 9},
        {40, 37, 17, 0, 1, 9},  {40, 37, 5, 0, 9, 1},   {40, 37, 0, 30, 9, 1},  {40, 37, 1, 1, 2, 2},
        {40, 37, 0, 0, 13, 11}, {40, 37, 33, 32, 7, 5}, {40, 37, 0, 20, 3, 17}, {40, 37, 37, 0, 3, 17},
        {40, 37, 11, 9, 2, 7},  {40, 37, 0, 0, 40, 37}, {40, 37, 14, 12, 25, 25},
    };
    uint32_t seed = 1;
    // The seed advances for every combination, so the 15 blocks times 3 kinds use seeds 1 to 45
    // and no two cases share a noise sequence. Adding a block in the middle shifts the seeds of
    // those after it.
    for (const Block& b : blocks)
        for (Values kind : {Values::Smooth, Values::Random, Values::Extreme}) check_round_trip(*p, b, kind, seed++);
}

TEST_P(PredictorRoundTrip, RestoresLargeBlocks) {
    const auto p = make_predictor(GetParam());
    uint32_t seed = 100;
    for (Values kind : {Values::Smooth, Values::Random, Values::Extreme}) {
        // The offset of 3 and 2 leaves real pixels to the left and above, while 3 + 512 = 515 and
        // 2 + 512 = 514 make the block end exactly at the grid's right and bottom edges.
        check_round_trip(*p, {515, 514, 3, 2, 512, 512}, kind, seed++);
        check_round_trip(*p, {1031, 3, 1, 0, 1030, 3}, kind, seed++);  // wider than any codec block
    }
}

TEST_P(PredictorRoundTrip, RejectsViewsOutsideTheGridAndShortResiduals) {
    const auto p = make_predictor(GetParam());
    IntGrid grid = make_grid(8, 6, Values::Smooth, 3);
    std::vector<int> residuals, params;
    // On the 8 x 6 grid the first view ends at column 5 + 4 = 9 and the second at row 3 + 4 = 7.
    // The others have zero width, no grid, and an x for which x + width wraps to 1 in 32 bits, so
    // a plain 32-bit sum compared with the grid width would accept it.
    for (const BlockView& bad : {BlockView{&grid, 5, 0, 4, 1}, BlockView{&grid, 0, 3, 1, 4},
                                 BlockView{&grid, 0, 0, 0, 1}, BlockView{nullptr, 0, 0, 1, 1},
                                 BlockView{&grid, 0xFFFFFFFFu, 0, 2, 1}})
        EXPECT_THROW(p->encode(bad, residuals, params), std::invalid_argument);

    // A valid encode comes first, so that the 12 residuals of the 4 x 3 block are right in every
    // way until one is removed; the exception then comes from the count of 11 alone.
    p->encode(BlockView{&grid, 1, 1, 4, 3}, residuals, params);
    residuals.pop_back();
    MutableBlockView view{&grid, 1, 1, 4, 3};
    EXPECT_THROW(p->decode(residuals, params, view), std::invalid_argument);
}

// GoogleTest allows only letters, digits and underscores in these names, so display names with
// spaces or hyphens cannot be used. The array is indexed by the numeric id and must stay in id
// order.
std::string predictor_test_name(const ::testing::TestParamInfo<PredictorId>& info) {
    const char* names[] = {"Gradient", "Left", "JpegLs", "Polynomial", "Gap", "LeastSquares"};
    return names[static_cast<int>(info.param)];
}

// A predictor left out of this list gets no round-trip test, even if make_predictor knows it.
INSTANTIATE_TEST_SUITE_P(AllPredictors, PredictorRoundTrip,
                         ::testing::Values(PredictorId::Gradient, PredictorId::Left, PredictorId::JpegLs,
                                           PredictorId::Polynomial, PredictorId::Gap, PredictorId::LeastSquares),
                         predictor_test_name);

// Each row ties one enumerator to its number, its class and its label. The id is read back from
// the object, so a class that reports another predictor's id fails here.
TEST(PredictorIdentity, FrozenIdsAndDisplayNames) {
    const struct {
        PredictorId id;
        int value;
        const char* name;
    } table[] = {{PredictorId::Gradient, 0, "Gradient"},   {PredictorId::Left, 1, "Left"},
                 {PredictorId::JpegLs, 2, "JPEG-LS"},      {PredictorId::Polynomial, 3, "Polynomial"},
                 {PredictorId::Gap, 4, "GAP (CALIC)"},     {PredictorId::LeastSquares, 5, "Least Squares"}};
    for (const auto& row : table) {
        const auto p = make_predictor(row.id);
        EXPECT_EQ(static_cast<int>(p->frozen_id()), row.value);
        EXPECT_STREQ(p->display_name(), row.name);
    }
}

// --- Exact predictions ------------------------------------------------------

IntGrid grid_of(uint32_t width, std::vector<int32_t> values) {
    IntGrid g;
    g.width = width;
    // The height follows from the number of values, so they must fill whole rows: 6 values at
    // width 3 give 2 rows. The size has to be read before the next line moves the vector away.
    g.height = static_cast<uint32_t>(values.size() / width);
    g.values = std::move(values);
    g.nodata_mask.assign(g.values.size(), 0);
    return g;
}

// The residuals come back in row-major order of the block, so index y * w + x finds a pixel. The
// parameters are copied out only when the caller passes a pointer.
std::vector<int> residuals_of(const Predictor& p, const IntGrid& g, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                              std::vector<int>* params_out = nullptr) {
    std::vector<int> residuals, params;
    p.encode(BlockView{&g, x, y, w, h}, residuals, params);
    if (params_out) *params_out = params;
    return residuals;
}

// At the grid's origin there is neither a left nor an upper neighbour, so the prediction is 0 and
// the residual is the value itself. The other three pixels are there to show that they have no
// influence.
TEST(NeighbourPredictors, TopLeftPixelIsCodedRaw) {
    const IntGrid g = grid_of(2, {-77, 5, 6, 7});
    for (PredictorId id : {PredictorId::Gradient, PredictorId::Left, PredictorId::JpegLs})
        EXPECT_EQ(residuals_of(*make_predictor(id), g, 0, 0, 1, 1), std::vector<int>{-77});
}

TEST(NeighbourPredictors, LeftReadsThePixelBeforeTheBlock) {
    const ryk::predictor::LeftPredictor left;
    const IntGrid g = grid_of(4, {1, 2, 10, 13,  //
                                  3, 4, 20, 26});
    // The first column is predicted from column 1, outside the block: 10 - 2 = 8 and 20 - 4 = 16.
    // Inside, 13 - 10 = 3 and 26 - 20 = 6.
    EXPECT_EQ(residuals_of(left, g, 2, 0, 2, 2), (std::vector<int>{8, 3, 16, 6}));
    // Column 0 of the grid has no left pixel and is coded raw on every row: the 3 that starts row
    // 1 stays 3 and is not predicted from the 1 above it.
    EXPECT_EQ(residuals_of(left, g, 0, 0, 2, 2), (std::vector<int>{1, 1, 3, 1}));
}

TEST(NeighbourPredictors, GradientIsExactOnAPlaneIncludingTheBlockEdges) {
    IntGrid g = grid_of(9, std::vector<int32_t>(63));
    for (uint32_t y = 0; y < 7; ++y)
        for (uint32_t x = 0; x < 9; ++x) g.values[y * 9 + x] = 7 * static_cast<int32_t>(x) - 5 * static_cast<int32_t>(y) + 40;
    // W + N - NW is exact on a plane. The zeros must include the block's first row and column,
    // which holds only if the predictor uses the grid pixels just outside the block there.
    EXPECT_EQ(residuals_of(ryk::predictor::GradientPredictor{}, g, 3, 2, 5, 4), std::vector<int>(20, 0));
    // On the grid's first row and column only one neighbour exists.
    EXPECT_EQ(residuals_of(ryk::predictor::GradientPredictor{}, g, 0, 0, 2, 2), (std::vector<int>{40, 7, -5, 0}));
}

TEST(NeighbourPredictors, JpegLsMedianEdgeDetectorTies) {
    const struct {
        // The expected value is min(N, W) when NW is at least the larger of the two, max(N, W)
        // when NW is at most the smaller, and N + W - NW otherwise: 5 + 9 - 7 = 7. The first three
        // rows sit on the ties, and the last two use the ends of the int32 range.
        int32_t n, w, nw, expected;
    } cases[] = {{5, 9, 9, 5}, {9, 5, 9, 5}, {9, 5, 5, 9}, {5, 9, 7, 7}, {5, 9, 3, 9}, {9, 5, 12, 5},
                 {kMax, kMax, kMin, kMax}, {kMin, kMax, 0, kMin + kMax}};
    const ryk::predictor::JpegLsPredictor jpeg_ls;
    for (const auto& c : cases) {
        const IntGrid g = grid_of(2, {c.nw, c.n, c.w, 0});
        const std::vector<int> r = residuals_of(jpeg_ls, g, 1, 1, 1, 1);
        // The coded pixel is 0, so its residual is minus the prediction. The subtraction is done
        // unsigned because negating kMin as a signed number would overflow.
        EXPECT_EQ(r[0], static_cast<int32_t>(0u - static_cast<uint32_t>(c.expected)))
            << "N=" << c.n << " W=" << c.w << " NW=" << c.nw;
    }
    // The grid's first row predicts W, its first column N.
    const IntGrid g = grid_of(2, {3, 8, 20, 1});
    // The pixel 8 is predicted from W: 8 - 3 = 5. Below it N = 8, W = 20 and NW = 3, so the larger
    // neighbour, 20, is the prediction.
    EXPECT_EQ(residuals_of(jpeg_ls, g, 1, 0, 1, 2), (std::vector<int>{5, 1 - 20}));
    EXPECT_EQ(residuals_of(jpeg_ls, g, 0, 1, 1, 1), std::vector<int>{17});
}

TEST(GapPredictor, EdgeBlendsAndTruncatingDivisions) {
    const ryk::predictor::GapPredictor gap;
    const struct {
        const char* what;
        std::vector<int32_t> top;  // block row 0: NW, N, NE
        int32_t w;                 // block pixel (0, 1)
        int32_t expected;          // prediction of block pixel (1, 1)
    } cases[] = {
        {"-32 <= d < -8: (3 * base + N) / 4", {10, 20, 30}, 10, 20},
        {"divisions truncate toward zero", {0, 0, 0}, -3, -1},
        {"d > 80 predicts W", {0, 0, 0}, 100, 100},
        {"d < -80 predicts N", {0, 100, 200}, 0, 100},
        {"d > 32: (base + W) / 2", {0, 0, 0}, 40, 30},
        {"8 < d <= 32: (3 * base + W) / 4", {0, 0, 0}, 12, 7},
        {"-8 <= d <= 8: base", {0, 0, 0}, 8, 4},
    };
    for (const auto& c : cases) {
        const IntGrid g = grid_of(3, {c.top[0], c.top[1], c.top[2], c.w, 1000, 0});
        // Index 4 is row 1, column 1 of the 3 x 2 block, the pixel holding 1000. The block starts
        // at the grid's origin, so every neighbour in the table lies inside it.
        EXPECT_EQ(residuals_of(gap, g, 0, 0, 3, 2)[4], 1000 - c.expected) << c.what;
    }
}

TEST(GapPredictor, ThinBlocksAreRunningDifferences) {
    const ryk::predictor::GapPredictor gap;
    const IntGrid column = grid_of(3, {9, 50, 9, 9, 53, 9, 9, 40, 9});
    // The first pixel is raw although the grid has pixels beside it, then 53 - 50 = 3 and 40 - 53
    // = -13. The nines around the block would show up in the residuals if they were read.
    EXPECT_EQ(residuals_of(gap, column, 1, 0, 1, 3), (std::vector<int>{50, 3, -13}));
    const IntGrid row = grid_of(4, {9, 9, 9, 9, 6, 8, 5, 9});
    EXPECT_EQ(residuals_of(gap, row, 0, 1, 3, 1), (std::vector<int>{6, 2, -3}));
}

TEST(PolynomialPredictor, FitsAPlaneWithOrderOne) {
    IntGrid g = grid_of(5, std::vector<int32_t>(20));
    for (uint32_t i = 0; i < 20; ++i) g.values[i] = 100 + 3 * static_cast<int32_t>(i % 5);
    std::vector<int> params;
    const std::vector<int> r = residuals_of(ryk::predictor::PolynomialPredictor{}, g, 0, 0, 5, 4, &params);
    // Across 5 columns the normalised coordinate u runs from -1 to 1, and 100 + 3 * bx becomes 106
    // + 6 * u. The parameters are the order, then the constant, x and y coefficients, each
    // multiplied by 16384.
    EXPECT_EQ(params, (std::vector<int>{1, 106 * 16384, 6 * 16384, 0}));
    EXPECT_EQ(r, std::vector<int>(20, 0));
}

TEST(PolynomialPredictor, PicksTheCheapestOrder) {
    // v = bx^2 on a 17 x 17 block is exactly 64 (ux + 1)^2 in normalised
    // coordinates and every surface term is an integer: order 2 leaves no
    // residual, order 1 leaves many, order 3 costs more parameter bits.
    IntGrid g = grid_of(17, std::vector<int32_t>(289));
    for (uint32_t i = 0; i < 289; ++i) g.values[i] = static_cast<int32_t>((i % 17) * (i % 17));
    std::vector<int> params;
    const std::vector<int> r = residuals_of(ryk::predictor::PolynomialPredictor{}, g, 0, 0, 17, 17, &params);
    // With bx = 8 * (u + 1), bx * bx is 64 + 128 * u + 64 * u * u. The terms follow the order
    // constant, x, y, x squared, xy, y squared.
    EXPECT_EQ(params, (std::vector<int>{2, 64 * 16384, 128 * 16384, 0, 64 * 16384, 0, 0}));
    EXPECT_EQ(r, std::vector<int>(289, 0));
}

TEST(PolynomialPredictor, SingularSystemsFallBackToAZeroSurface) {
    // In a block one pixel wide or high that axis has the single coordinate 0, so its term
    // vanishes everywhere and the equations have no unique solution. The zero surface then leaves
    // the raw pixels as residuals.
    for (const auto& [w, h] : {std::pair{1u, 1u}, std::pair{1u, 6u}, std::pair{6u, 1u}}) {
        IntGrid g = make_grid(w, h, Values::Smooth, 5);
        std::vector<int> params;
        const std::vector<int> r = residuals_of(ryk::predictor::PolynomialPredictor{}, g, 0, 0, w, h, &params);
        EXPECT_EQ(params, (std::vector<int>{1, 0, 0, 0})) << w << "x" << h;
        EXPECT_EQ(r, std::vector<int>(g.values.begin(), g.values.end()));
    }
}

TEST(PolynomialPredictor, ClampsHugeCoefficients) {
    for (int32_t v : {kMax, kMin}) {
        const IntGrid g = grid_of(4, std::vector<int32_t>(16, v));
        std::vector<int> params;
        residuals_of(ryk::predictor::PolynomialPredictor{}, g, 0, 0, 4, 4, &params);
        ASSERT_GE(params.size(), 2u);
        // A constant block needs the constant coefficient v * 16384, far beyond 32 bits, so it
        // stops at the limit on either side. The size is asserted first because this index would
        // otherwise be out of range.
        EXPECT_EQ(params[1], v > 0 ? 2147483600 : -2147483600);
    }
}

TEST(PolynomialPredictor, SurfaceTermsTruncateTowardZero) {
    const ryk::predictor::PolynomialPredictor poly;
    IntGrid g = grid_of(1, {55});
    MutableBlockView view{&g, 0, 0, 1, 1};
    // -24576 / 16384 = -1.5, and truncation gives -1 where rounding down would give -2. The
    // residual is 0, so the old value 55 must vanish completely.
    poly.decode({0}, {1, -24576, 0, 0}, view);  // -1.5 in surface units
    EXPECT_EQ(g.values[0], -1);
    // 3 x 1 block, order 1, q_1 = 16384 * 1.5: X = -2, 0, 2 over Sx = 2 gives -1.5, 0, 1.5.
    g = grid_of(3, {0, 0, 0});
    MutableBlockView row{&g, 0, 0, 3, 1};
    poly.decode({0, 0, 0}, {1, 0, 24576, 0, 77}, row);  // the extra parameter is ignored
    EXPECT_EQ(g.values, (std::vector<int32_t>{-1, 0, 1}));
}

// The decoder's surface against the definition, term by term:
// sum of trunc(q_t X^a Y^b / (16384 Sx^a Sy^b)), truncated to 32 bits.
TEST(PolynomialPredictor, SurfaceMatchesTheDefinitionForEveryOrder) {
    // The exponents of x and y for each coefficient, in parameter order; index 7, for example, is
    // x squared times y. Lower orders use the first 3 or 6 entries.
    const int xe[10] = {0, 1, 0, 2, 1, 0, 3, 2, 1, 0};
    const int ye[10] = {0, 0, 1, 0, 1, 2, 0, 1, 2, 3};
    std::mt19937 rng(21);
    for (const auto& [w, h] : {std::pair{37u, 23u}, std::pair{512u, 3u}, std::pair{1200u, 2u}, std::pair{2u, 1100u}})
        for (int order = 1; order <= 3; ++order)
            for (int trial = 0; trial < 4; ++trial) {
                // Extreme, then whole multiples of 16384 (exact quotients at
                // many pixels), then random coefficients.
                std::vector<int> params{order};
                // All ten coefficients are supplied for every order, so for orders 1 and 2 the
                // decoder must also ignore the ones past its own terms.
                for (int t = 0; t < 10; ++t)
                    params.push_back(trial == 0   ? (t % 2 ? kMin : kMax)
                                     : trial == 1 ? 16384 * (static_cast<int32_t>(rng() % 2001) - 1000)
                                                  : static_cast<int32_t>(rng()));
                IntGrid g = make_grid(w, h, Values::Random, 22);
                MutableBlockView view{&g, 0, 0, w, h};
                // Zero residuals make the decoded pixel the surface itself, and the grid's random
                // start values reveal any pixel left unwritten.
                ryk::predictor::PolynomialPredictor{}.decode(std::vector<int>(std::size_t{w} * h, 0), params, view);
                const int64_t sx = w > 1 ? w - 1 : 1, sy = h > 1 ? h - 1 : 1;
                const int terms = order == 1 ? 3 : order == 2 ? 6 : 10;
                for (uint32_t by = 0; by < h; ++by)
                    for (uint32_t bx = 0; bx < w; ++bx) {
                        // Doubled coordinates keep the block's centre at 0 without fractions: for
                        // w = 37, X runs from -36 to 36 in steps of 2, and X / Sx from -1 to 1.
                        const int64_t x = 2 * int64_t{bx} - (w - 1), y = 2 * int64_t{by} - (h - 1);
                        int64_t sum = 0;
                        for (int t = 0; t < terms; ++t) {
                            __int128 num = params[t + 1];
                            __int128 den = 16384;
                            for (int k = 0; k < xe[t]; ++k) num *= x, den *= sx;
                            for (int k = 0; k < ye[t]; ++k) num *= y, den *= sy;
                            // Each term is truncated on its own before it is added; truncating the
                            // whole sum once could differ by several units. As X and Y never
                            // exceed Sx and Sy, a term is at most 131072 in size, so the sum of
                            // ten fits in 32 bits.
                            sum += static_cast<int64_t>(num / den);
                        }
                        ASSERT_EQ(g.values[std::size_t{by} * w + bx], static_cast<int32_t>(sum))
                            << w << "x" << h << " order " << order << " at (" << bx << "," << by << ")";
                    }
            }
}

// q X^2 Y / D lies just below an integer here (1 / D is below half a unit in
// the last place of the quotient): a quotient computed in floating point
// rounds up to 20642, the truncated one is 20641.
TEST(PolynomialPredictor, QuotientsJustBelowAnIntegerTruncate) {
    // The negative sign rules out rounding down as well: just above -20642 the result must be
    // -20641.
    for (int32_t sign : {1, -1}) {
        std::vector<int> params(11, 0);
        params[0] = 3;
        params[1 + 7] = sign * 2122958675;  // the x²y term
        IntGrid g = grid_of(1024, std::vector<int32_t>(1024 * 1024, 0));
        MutableBlockView view{&g, 0, 0, 1024, 1024};
        ryk::predictor::PolynomialPredictor{}.decode(std::vector<int>(1024 * 1024, 0), params, view);
        // X = 2 * 80 - 1023 = -863, Y = 2 * 626 - 1023 = 229.
        EXPECT_EQ(g.values[626 * 1024 + 80], sign * 20641);
    }
}

TEST(PolynomialPredictor, RejectsCorruptParameters) {
    const ryk::predictor::PolynomialPredictor poly;
    const struct {
        std::vector<int> params;
        const char* message;
    } cases[] = {
        {{}, "Corrupt RYK: Polynomial predictor missing order parameter"},
        {{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "Corrupt RYK: Invalid polynomial order"},
        {{0, 0, 0, 0}, "Corrupt RYK: Invalid polynomial order"},
        {{-1, 0, 0, 0}, "Corrupt RYK: Invalid polynomial order"},
        {{2, 1, 2, 3}, "Corrupt RYK: Polynomial predictor missing coefficients"},
        {{1, 1, 2}, "Corrupt RYK: Polynomial predictor missing coefficients"},
        {{3, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "Corrupt RYK: Polynomial predictor missing coefficients"},
    };
    for (const auto& c : cases) {
        IntGrid g = grid_of(2, {1, 2, 3, 4});
        MutableBlockView view{&g, 0, 0, 2, 2};
        try {
            poly.decode({0, 0, 0, 0}, c.params, view);
            // This records a failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(PolynomialPredictor, RejectsBlocksBeyondItsSideLimit) {
    IntGrid g = grid_of(65537, std::vector<int32_t>(65537, 1));
    std::vector<int> r, params;
    // The view lies fully inside its one-row grid, so the refusal is due to the side of 65537 and
    // not to the bounds check.
    EXPECT_THROW(ryk::predictor::PolynomialPredictor{}.encode(BlockView{&g, 0, 0, 65537, 1}, r, params),
                 std::invalid_argument);
}

TEST(LeastSquaresPredictor, DegenerateBlocksUseThePlaneWeights) {
    const ryk::predictor::LeastSquaresPredictor ls;
    const std::vector<int> plane{256, 256, -256};
    // The fit sums only over pixels that have left, upper and diagonal neighbours within the
    // block. Blocks one pixel wide or high have none, so no weights can be solved for.
    for (const auto& [w, h] : {std::pair{1u, 7u}, std::pair{7u, 1u}, std::pair{1u, 1u}}) {
        std::vector<int> params;
        residuals_of(ls, make_grid(w, h, Values::Random, 8), 0, 0, w, h, &params);
        EXPECT_EQ(params, plane) << w << "x" << h;
    }
    std::vector<int> params;
    // In a constant block the three neighbours are always equal and the equations are singular.
    // The fallback W + N - NW then predicts -41 everywhere except at the raw first pixel.
    std::vector<int> expected(30, 0);
    expected[0] = -41;
    EXPECT_EQ(residuals_of(ls, grid_of(6, std::vector<int32_t>(30, -41)), 0, 0, 6, 5, &params), expected);
    EXPECT_EQ(params, plane);
}

TEST(LeastSquaresPredictor, FitsTheWeightsOfALinearRecurrence) {
    // Every interior pixel is exactly (W + N) / 2 before rounding: the fit finds
    // weights 128, 128, 0 when the data are generated without rounding loss.
    IntGrid g = grid_of(12, std::vector<int32_t>(144));
    std::mt19937 rng(4);
    // Row-major order matters, since each interior pixel is built from the finished pixels to its
    // left and above. The borders are even, but later sums can be odd and lose a half, hence the
    // tolerance of 2 around 128, which stands for 0.5 in units of 1 / 256.
    for (uint32_t y = 0; y < 12; ++y)
        for (uint32_t x = 0; x < 12; ++x) {
            int32_t& v = g.values[y * 12 + x];
            if (x == 0 || y == 0) v = static_cast<int32_t>(rng() % 4096) * 2;
            else v = (g.values[y * 12 + x - 1] + g.values[(y - 1) * 12 + x]) / 2;
        }
    std::vector<int> params;
    residuals_of(ryk::predictor::LeastSquaresPredictor{}, g, 0, 0, 12, 12, &params);
    ASSERT_EQ(params.size(), 3u);
    EXPECT_NEAR(params[0], 128, 2);
    EXPECT_NEAR(params[1], 128, 2);
    EXPECT_NEAR(params[2], 0, 2);
}

TEST(LeastSquaresPredictor, DecodeTruncatesTowardZeroAndChecksTheParameterCount) {
    const ryk::predictor::LeastSquaresPredictor ls;
    // The nines are stale content that decode must overwrite before it predicts from those
    // positions. The fourth parameter, 12345, is surplus and must not change the result.
    IntGrid g = grid_of(2, {9, 9, 9, 9});
    MutableBlockView view{&g, 0, 0, 2, 2};
    // W = -1, N = NW = 0: P = (300 * -1) / 256 = -1, not -2.
    ls.decode({0, 0, -1, 0}, {300, 0, 0, 12345}, view);
    EXPECT_EQ(g.values, (std::vector<int32_t>{0, 0, -1, -1}));
    try {
        ls.decode({0, 0, 0, 0}, {256, 256}, view);
        ADD_FAILURE() << "two parameters accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Corrupt RYK: Least Squares predictor requires 3 parameters, got 2");
    }
}

// Parameters come from files: any values must decode to something, never to
// undefined behaviour (the sanitizer build checks the arithmetic).
TEST(HostileParameters, DecodeWithExtremeValuesCompletes) {
    IntGrid g = make_grid(515, 514, Values::Extreme, 9);
    // make_grid serves here only as a source of 512 * 512 extreme residuals, the exact count the
    // view needs.
    const std::vector<int> residuals = make_grid(512, 512, Values::Extreme, 10).values;
    MutableBlockView view{&g, 3, 2, 512, 512};
    // With weights and neighbours all at kMin each product is 2^62, and three of them add up to
    // more than a signed 64-bit integer holds. Nothing is compared afterwards; the decode only has
    // to finish.
    for (const std::vector<int>& w : {std::vector<int>{kMin, kMin, kMin}, std::vector<int>{kMax, kMin, -1},
                                      std::vector<int>{kMax, kMax, kMax}})
        ryk::predictor::LeastSquaresPredictor{}.decode(residuals, w, view);
    for (int32_t q : {kMin, kMax, -1}) {
        std::vector<int> p(11, q);
        p[0] = 3;
        ryk::predictor::PolynomialPredictor{}.decode(residuals, p, view);
    }
    // A block 2000 wide repeats the extreme coefficients at a larger divisor than the 512-wide
    // one. The grid's own 4000 values double as the residuals, which matches the size of the view.
    IntGrid wide = make_grid(2000, 2, Values::Extreme, 11);
    MutableBlockView wide_view{&wide, 0, 0, 2000, 2};
    std::vector<int> p(11, kMin);
    p[0] = 3;
    ryk::predictor::PolynomialPredictor{}.decode(wide.values, p, wide_view);
}

}  // namespace
