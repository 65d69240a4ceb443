// Polynomial: a bivariate surface of order 1, 2 or 3 fitted by least squares
// to the block, sent as fixed-point coefficients (units of 1/16384). Each
// pixel is predicted from its position alone, so the predictor is
// block-local. Decoding is integer-only; the floating-point fit only chooses
// the coefficients.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "predictor/block_access.hpp"
#include "analyzer/analyzer.hpp"
#include "predictor/predictor.hpp"

// The fit's multiply-adds are fused by definition (std::fma), so running them
// on the FMA unit where there is one gives the same bits, only faster than
// the library call. ThreadSanitizer builds go without: the clones' resolver
// runs while the program is being loaded, before the sanitizer's runtime is up.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(RYK_PORTABLE_ONLY)
#define RYK_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define RYK_FMA_CLONES
#endif

namespace ryk::predictor {
namespace {

// Terms in table order: 1, x, y, x², xy, y², x³, x²y, xy², y³.
constexpr int kXExp[10] = {0, 1, 0, 2, 1, 0, 3, 2, 1, 0};
constexpr int kYExp[10] = {0, 0, 1, 0, 1, 2, 0, 1, 2, 3};
constexpr unsigned kTermCount[4] = {0, 3, 6, 10};
constexpr int64_t kFixedOne = 16384;
constexpr int32_t kCoefficientLimit = 2147483600;
constexpr double kPivotFloor = 1e-9;
constexpr double kBitsPerParam = 32.0;
// Up to this side q * X^a * Y^b (|q| <= 2^31, |X|, |Y| < 2^10, a + b <= 3)
// fits in 64 bits; up to kMaxSide the divisors still fit in 64 bits and the
// products in 128.
constexpr uint32_t kFastSide = 1024;
constexpr uint32_t kMaxSide = 65536;

using Int128 = __int128;

using Matrix = double[10][10];

void check_side(uint32_t width, uint32_t height) {
    if (width > kMaxSide || height > kMaxSide)
        throw std::invalid_argument("Polynomial predictor blocks must be at most 65536 pixels a side");
}

int64_t span(uint32_t side) { return side >= 2 ? int64_t{side} - 1 : 1; }

// Division truncating toward zero by a divisor fixed for the block.
template <class Wide>
struct TruncatingDivisor {
    Wide d;
    Wide operator()(Wide num) const { return num / d; }
};

// On the 64-bit path |num| < 2^61 and |num / d| <= 2^17, so a multiply by
// the reciprocal lands within one of the exact quotient; the remainder then
// settles it. The result equals num / d exactly, at a fraction of the cost of
// a 64-bit division.
template <>
struct TruncatingDivisor<int64_t> {
    int64_t d;
    double inverse = 1.0 / static_cast<double>(d);
    int64_t operator()(int64_t num) const {
        int64_t q = static_cast<int64_t>(static_cast<double>(num) * inverse);
        const int64_t r = num - q * d;
        if (num >= 0) {
            if (r < 0) --q;
            else if (r >= d) ++q;
        } else {
            if (r > 0) ++q;
            else if (r <= -d) --q;
        }
        return q;
    }
};

// Integer surface value P(bx, by) = sum over terms of trunc(q_t X^a Y^b / D_t),
// truncated to 32 bits. Terms in x alone are tabulated per column, terms in y
// alone per row, so only the mixed terms cost a division per pixel; the sum
// is exact in `Wide`, so regrouping it changes nothing.
template <class Wide, class Pixel, class Res>
void surface_pass(const detail::BlockPixels<Pixel>& px, unsigned terms, const int32_t* q, Res* res,
                  std::vector<Wide>& scratch) {
    const uint32_t w = px.width;
    const Wide sx = span(w);
    const Wide sy = span(px.height);
    Wide divisor[10];
    for (unsigned t = 0; t < terms; ++t) {
        Wide d = kFixedOne;
        for (int k = 0; k < kXExp[t]; ++k) d *= sx;
        for (int k = 0; k < kYExp[t]; ++k) d *= sy;
        divisor[t] = d;
    }
    Wide qw[10];
    for (unsigned t = 0; t < terms; ++t) qw[t] = q[t];
    // Divisors of the mixed terms xy, x²y and xy², used per pixel.
    const TruncatingDivisor<Wide> div4{terms > 4 ? divisor[4] : 1};
    const TruncatingDivisor<Wide> div7{terms > 7 ? divisor[7] : 1};
    const TruncatingDivisor<Wide> div8{terms > 8 ? divisor[8] : 1};

    scratch.assign(3 * static_cast<std::size_t>(w), Wide{0});
    Wide* xs = scratch.data();
    Wide* x2s = xs + w;
    Wide* column_part = x2s + w;
    for (uint32_t bx = 0; bx < w; ++bx) {
        const Wide x = Wide{2} * bx - (Wide{w} - 1);
        xs[bx] = x;
        x2s[bx] = x * x;
        Wide part = qw[1] * x / divisor[1];
        if (terms > 3) part += qw[3] * x * x / divisor[3];
        if (terms > 6) part += qw[6] * x * x * x / divisor[6];
        column_part[bx] = part;
    }

    for (uint32_t by = 0; by < px.height; ++by) {
        const Wide y = Wide{2} * by - (Wide{px.height} - 1);
        Wide row_part = qw[0] / divisor[0] + qw[2] * y / divisor[2];
        if (terms > 3) row_part += qw[5] * y * y / divisor[5];
        if (terms > 6) row_part += qw[9] * y * y * y / divisor[9];
        Pixel* row = px.row(by);
        Res* r = res + static_cast<std::size_t>(by) * w;
        if (terms == 3) {
            for (uint32_t bx = 0; bx < w; ++bx)
                detail::step(row[bx], r[bx], static_cast<uint32_t>(row_part + column_part[bx]));
        } else if (terms == 6) {
            const Wide q4y = qw[4] * y;
            for (uint32_t bx = 0; bx < w; ++bx)
                detail::step(row[bx], r[bx], static_cast<uint32_t>(row_part + column_part[bx] + div4(q4y * xs[bx])));
        } else {
            const Wide q4y = qw[4] * y;
            const Wide q7y = qw[7] * y;
            const Wide q8yy = qw[8] * y * y;
            for (uint32_t bx = 0; bx < w; ++bx) {
                const Wide mixed = div4(q4y * xs[bx]) + div7(q7y * x2s[bx]) + div8(q8yy * xs[bx]);
                detail::step(row[bx], r[bx], static_cast<uint32_t>(row_part + column_part[bx] + mixed));
            }
        }
    }
}

template <class Pixel, class Res>
void surface(const detail::BlockPixels<Pixel>& px, unsigned terms, const int32_t* q, Res* res) {
    if (px.width <= kFastSide && px.height <= kFastSide) {
        std::vector<int64_t> scratch;
        surface_pass<int64_t>(px, terms, q, res, scratch);
    } else {
        std::vector<Int128> scratch;
        surface_pass<Int128>(px, terms, q, res, scratch);
    }
}

// Normal equations of the order-3 fit: M = sum of b b^T and r = sum of v b
// over the pixels in row-major order, every update one fused multiply-add.
// The basis values of a term do not depend on the order, so the leading
// T x T corner of M (and the first T entries of r) are exactly the lower
// orders' systems; M is symmetric, so only its upper triangle is summed.
RYK_FMA_CLONES
void accumulate_normal_equations(const uint32_t* origin, std::size_t stride, uint32_t width, uint32_t height,
                                 const double* ux, const double* ux2, const double* ux3, Matrix& m,
                                 double (&r)[10]) {
    double upper[55] = {};
    double rhs[10] = {};
    const double sy = static_cast<double>(span(height));
    for (uint32_t by = 0; by < height; ++by) {
        const double uy = static_cast<double>(2 * int64_t{by} - (int64_t{height} - 1)) / sy;
        const double uy2 = uy * uy;
        const double uy3 = uy2 * uy;
        const uint32_t* row = origin + static_cast<std::size_t>(by) * stride;
        for (uint32_t bx = 0; bx < width; ++bx) {
            const double xy = ux[bx] * uy;
            const double b[10] = {1.0, ux[bx], uy, ux2[bx], xy, uy2, ux3[bx], ux2[bx] * uy, xy * uy, uy3};
            const double v = detail::as_signed(row[bx]);
            for (int t = 0; t < 10; ++t) rhs[t] = std::fma(v, b[t], rhs[t]);
            int k = 0;
            for (int t = 0; t < 10; ++t)
                for (int s = t; s < 10; ++s, ++k) upper[k] = std::fma(b[t], b[s], upper[k]);
        }
    }
    int k = 0;
    for (int t = 0; t < 10; ++t) {
        r[t] = rhs[t];
        for (int s = t; s < 10; ++s, ++k) m[t][s] = m[s][t] = upper[k];
    }
}

// Gaussian elimination with partial pivoting (first row on ties) of the
// leading T x T system; false when a pivot is below kPivotFloor.
bool solve(const Matrix& m_in, const double (&r_in)[10], unsigned terms, double (&c)[10]) {
    Matrix m;
    double r[10];
    for (unsigned i = 0; i < terms; ++i) {
        for (unsigned j = 0; j < terms; ++j) m[i][j] = m_in[i][j];
        r[i] = r_in[i];
    }
    for (unsigned e = 0; e < terms; ++e) {
        unsigned pivot = e;
        double largest = std::fabs(m[e][e]);
        for (unsigned row = e + 1; row < terms; ++row) {
            const double a = std::fabs(m[row][e]);
            if (a > largest) {
                largest = a;
                pivot = row;
            }
        }
        if (largest < kPivotFloor) return false;
        if (pivot != e) {
            for (unsigned j = 0; j < terms; ++j) std::swap(m[e][j], m[pivot][j]);
            std::swap(r[e], r[pivot]);
        }
        for (unsigned row = e + 1; row < terms; ++row) {
            const double f = m[row][e] / m[e][e];
            for (unsigned j = e; j < terms; ++j) m[row][j] -= f * m[e][j];
            r[row] -= f * r[e];
        }
    }
    for (unsigned i = terms; i-- > 0;) {
        double sum = 0.0;
        for (unsigned k = i + 1; k < terms; ++k) sum += m[i][k] * c[k];
        c[i] = (r[i] - sum) / m[i][i];
    }
    return true;
}

int32_t quantise(double coefficient) {
    const double m = static_cast<double>(kFixedOne) * coefficient;
    if (m >= 2147483600.0 || std::isnan(m)) return kCoefficientLimit;
    if (m <= -2147483600.0) return -kCoefficientLimit;
    return static_cast<int32_t>(std::round(m));
}

}  // namespace

void PolynomialPredictor::encode(partition::BlockView const& block, std::vector<int>& residuals,
                                 std::vector<int>& params) const {
    const auto px = detail::resolve(block);
    check_side(px.width, px.height);
    const std::size_t n = px.count();

    std::vector<double> columns(3 * static_cast<std::size_t>(px.width));
    double* ux = columns.data();
    double* ux2 = ux + px.width;
    double* ux3 = ux2 + px.width;
    const double sx = static_cast<double>(span(px.width));
    for (uint32_t bx = 0; bx < px.width; ++bx) {
        ux[bx] = static_cast<double>(2 * int64_t{bx} - (int64_t{px.width} - 1)) / sx;
        ux2[bx] = ux[bx] * ux[bx];
        ux3[bx] = ux2[bx] * ux[bx];
    }
    Matrix m;
    double r[10];
    accumulate_normal_equations(px.origin, px.stride, px.width, px.height, ux, ux2, ux3, m, r);

    std::vector<int> candidate;
    double best_cost = std::numeric_limits<double>::infinity();
    params.clear();
    for (int order = 1; order <= 3; ++order) {
        const unsigned terms = kTermCount[order];
        const double param_bits = kBitsPerParam * (terms + 1);
        // The cost is at least the parameter bits: an order that cannot get
        // strictly below the best so far is not worth fitting.
        if (best_cost <= param_bits) continue;
        double c[10];
        if (!solve(m, r, terms, c)) continue;
        int32_t q[10];
        for (unsigned t = 0; t < terms; ++t) q[t] = quantise(c[t]);
        surface(px, terms, q, detail::residual_storage(candidate, n));
        const double cost = std::fma(static_cast<double>(n), analyzer::calculate_entropy(candidate), param_bits);
        if (cost < best_cost) {
            best_cost = cost;
            residuals.swap(candidate);
            params.assign(1, order);
            params.insert(params.end(), q, q + terms);
        }
    }
    if (params.empty()) {
        // Every system was singular: order 1 with a zero surface, so the
        // residuals are the pixels themselves.
        params = {1, 0, 0, 0};
        uint32_t* out = detail::residual_storage(residuals, n);
        for (uint32_t by = 0; by < px.height; ++by)
            std::copy(px.row(by), px.row(by) + px.width, out + static_cast<std::size_t>(by) * px.width);
    }
}

void PolynomialPredictor::decode(std::vector<int> const& residuals, std::vector<int> const& params,
                                 partition::MutableBlockView& block) const {
    if (params.empty()) throw std::runtime_error("Corrupt RYK: Polynomial predictor missing order parameter");
    const uint32_t order = static_cast<uint32_t>(params[0]);
    if (order < 1 || order > 3) throw std::runtime_error("Corrupt RYK: Invalid polynomial order");
    const unsigned terms = kTermCount[order];
    if (params.size() < terms + 1) throw std::runtime_error("Corrupt RYK: Polynomial predictor missing coefficients");
    const auto px = detail::resolve(block, residuals.size());
    check_side(px.width, px.height);
    surface(px, terms, params.data() + 1, detail::residual_source(residuals));
}

}  // namespace ryk::predictor
