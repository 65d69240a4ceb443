// The Least Squares fit sums its normal equations in whichever way is
// fastest, but the weights it sends must be those of the plain definition:
// nine double sums taken pixel by pixel in row-major order, then Cramer's
// rule. When no sum can round, the encoder adds the pixels in another order;
// a wrong bound for "cannot round" would change a weight in rare blocks and
// with it the file. These tests compare against the definition on blocks on
// both sides of that bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "predictor/least_squares_fit.hpp"
#include "partition/partition.hpp"
#include "predictor/predictor.hpp"
#include "ryk/terrain.hpp"

namespace ryk::predictor {
namespace {

double det3(const double m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

struct Reference {
    double sums[9];
    std::vector<int> weights;
};

Reference reference_fit(const terrain::IntGrid& g, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    auto at = [&](uint32_t x, uint32_t y) { return static_cast<double>(g.values[(y0 + y) * g.width + x0 + x]); };
    double sww = 0, snn = 0, sdd = 0, swn = 0, swd = 0, snd = 0, scw = 0, scn = 0, scd = 0;
    for (uint32_t y = 1; y < h; ++y)
        for (uint32_t x = 1; x < w; ++x) {
            const double c = at(x, y), W = at(x - 1, y), N = at(x, y - 1), D = at(x - 1, y - 1);
            sww += W * W;
            snn += N * N;
            sdd += D * D;
            swn += W * N;
            swd += W * D;
            snd += N * D;
            scw += c * W;
            scn += c * N;
            scd += c * D;
        }
    Reference ref{{sww, snn, sdd, swn, swd, snd, scw, scn, scd}, {256, 256, -256}};
    const double m[3][3] = {{sww, swn, swd}, {swn, snn, snd}, {swd, snd, sdd}};
    const double det = det3(m);
    if (std::fabs(det) <= 1e-5) return ref;
    const double rhs[3] = {scw, scn, scd};
    std::vector<int>& out = ref.weights;
    out.clear();
    for (int col = 0; col < 3; ++col) {
        double r[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) r[i][j] = j == col ? rhs[i] : m[i][j];
        const double v = std::round((det3(r) / det) * 256.0);
        out.push_back(v >= -2147483648.0 && v < 2147483648.0 ? static_cast<int>(v)
                                                              : std::numeric_limits<int>::min());
    }
    return ref;
}

TEST(LeastSquaresFit, WeightsFollowTheDefinition) {
    std::mt19937 rng(11);
    const LeastSquaresPredictor ls;
    struct Shape {
        uint32_t w, h;
    };
    const Shape shapes[] = {{2, 2}, {2, 9}, {9, 2}, {3, 5}, {64, 64}, {65, 33}, {128, 7}, {511, 3}, {512, 4}, {513, 5}, {700, 2}};
    // Magnitude limits around the point where c * m^2 reaches 2^53 for the
    // shapes above, plus small terrain-like and full-range values.
    const int64_t limits[] = {3, 3000, 1 << 20, 1 << 24, 1 << 26, 1 << 27, 1 << 30, INT32_MAX};
    for (const auto& s : shapes) {
        for (const int64_t limit : limits) {
            terrain::IntGrid g;
            g.width = s.w + 3;
            g.height = s.h + 2;
            g.values.resize(std::size_t{g.width} * g.height);
            // A smooth ramp plus noise, so the fit is well conditioned, with
            // one pixel at the limit so that the bound is met exactly.
            std::uniform_int_distribution<int64_t> noise(-limit / 8, limit / 8);
            for (uint32_t y = 0; y < g.height; ++y)
                for (uint32_t x = 0; x < g.width; ++x) {
                    const int64_t v = (limit / 2) * (static_cast<int64_t>(x + y) % 3 - 1) + noise(rng);
                    g.values[y * g.width + x] = static_cast<int>(std::clamp<int64_t>(v, -limit, limit));
                }
            g.values[(1 + s.h / 2) * g.width + 2] = static_cast<int>(-limit);
            const partition::BlockView view{&g, 1, 1, s.w, s.h};
            const Reference ref = reference_fit(g, 1, 1, s.w, s.h);
            const NormalSums sums = normal_sums(detail::resolve(view));
            for (int i = 0; i < 9; ++i)
                EXPECT_EQ(sums.s[i], ref.sums[i]) << "sum " << i << ", " << s.w << "x" << s.h << " values up to " << limit;
            std::vector<int> residuals, params;
            ls.encode(view, residuals, params);
            EXPECT_EQ(params, ref.weights) << s.w << "x" << s.h << " values up to " << limit;
        }
    }
}

}  // namespace
}  // namespace ryk::predictor
