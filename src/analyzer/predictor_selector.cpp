/*
 * Finds the cheapest way to code one block by trying the options and pricing each by its estimated
 * entropy. In the wavelet pipeline the block is copied, transformed and priced once. Otherwise
 * each admitted first-order predictor encodes the block, and a nested search tries second-order
 * predictors on its residuals. At fractional precision that search runs on the quotients value /
 * scale, and the remainders then get a smaller search of their own. Trials write into member
 * buffers and a winner is swapped out of them, so a buffer holds stale data after a win and must
 * be refilled before it is read again.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "analyzer/analyzer.hpp"
#include "partition/partition.hpp"
#include "predictor/predictor.hpp"
#include "transform/cdf53.hpp"

// On x86-64 the second-order row loops also exist as AVX2 builds.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(RYK_PORTABLE_ONLY)
#define RYK_SELECTOR_AVX2 1
#else
#define RYK_SELECTOR_AVX2 0
#endif

namespace ryk::analyzer {
namespace {

constexpr double kParamBits = 32.0;          // each first- or second-order parameter
constexpr double kBlockOverhead = 8.0;       // every first-order candidate
constexpr double kRemainderOverhead = 8.0;   // every remainder-plane option
constexpr double kEntryMargin = 16.0;        // the first second-order predictor must save more
constexpr int64_t kSmoothRange = 200;        // above this, JPEG-LS and Polynomial are skipped

// Residual arithmetic wraps in 32 bits; unsigned arithmetic makes that defined.
inline int wrap_sub(int a, int b) { return static_cast<int>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }

// The shorter side alone decides the depth: 16 x 5 gets two levels, 16 x 3 one and 16 x 1 none, in
// which case select prices the plain values.
unsigned wavelet_levels(uint32_t w, uint32_t h) {
    const uint32_t m = std::min(w, h);
    return m >= 8 ? 3 : m >= 4 ? 2 : m >= 2 ? 1 : 0;
}

// One row (x >= 1) of the Average (kMedian false) or Median second-order
// residuals: row, up and out are rows of r, r and s.
template <bool kMedian>
inline void neighbour_row(const int* __restrict row, const int* __restrict up, int* __restrict out, uint32_t w) {
    // Starts at 1 because column 0 has no left neighbour; neighbour_residuals fills it. The loop
    // reads only the input rows and writes only out, which must not overlap them. In the Average
    // case left = 3 and above = 5 subtract 1 + 2 = 3, not 8 / 2 = 4.
    for (uint32_t x = 1; x < w; ++x) {
        const int left = row[x - 1], above = up[x];
        if constexpr (kMedian) {
            const int upper_left = up[x - 1];
            // Clamps upper_left to the span between left and above: with left 3 and above 7, an
            // upper_left of 5 gives 5 and one of 10 gives 7.
            const int med = std::max(std::min(left, above), std::min(std::max(left, above), upper_left));
            out[x] = wrap_sub(row[x], med);
        } else {
            // Each half truncates toward zero on its own.
            out[x] = wrap_sub(wrap_sub(row[x], left / 2), above / 2);
        }
    }
}

#if RYK_SELECTOR_AVX2
// The same row loop compiled for AVX2 (it has the 32-bit minimum and
// maximum that SSE2 lacks), chosen at run time; integer arithmetic only.
template <bool kMedian>
__attribute__((target("avx2"))) void neighbour_row_avx2(const int* __restrict row, const int* __restrict up,
                                                        int* __restrict out, uint32_t w) {
    // The shared body gains AVX2 code only by being inlined here, under this function's target;
    // both builds give the same integers.
    neighbour_row<kMedian>(row, up, out, w);
}
#endif

// Average (median = false) or Median second-order residuals of r (w x h).
template <bool kMedian>
void neighbour_residuals(const std::vector<int>& r, uint32_t w, uint32_t h, std::vector<int>& s) {
    // Needs w and h of at least 1, and s must be a different vector from r. The resize does not
    // clear old contents, which is enough because the first row, first column and row loops
    // together write every entry.
    s.resize(static_cast<std::size_t>(w) * h);
    s[0] = r[0];
    // The first row has nothing above it, so both variants subtract the whole left value here, not
    // half of it or a median.
    for (uint32_t x = 1; x < w; ++x) s[x] = wrap_sub(r[x], r[x - 1]);
#if RYK_SELECTOR_AVX2
    const bool avx2 = __builtin_cpu_supports("avx2");
#endif
    for (uint32_t y = 1; y < h; ++y) {
        const int* row = r.data() + static_cast<std::size_t>(y) * w;
        const int* up = row - w;
        int* out = s.data() + static_cast<std::size_t>(y) * w;
        // The first column likewise subtracts the whole value above.
        out[0] = wrap_sub(row[0], up[0]);
#if RYK_SELECTOR_AVX2
        if (avx2) {
            neighbour_row_avx2<kMedian>(row, up, out, w);
            continue;
        }
#endif
        neighbour_row<kMedian>(row, up, out, w);
    }
}

}  // namespace

// Without clearing the flag in cost_params_, estimate_shannon_bits would expect two planes and
// throw on a vector holding only one. The context model stays as given, so estimates still follow
// it.
PredictorSelector::PredictorSelector(std::vector<const predictor::Predictor*> const& predictors,
                                     coding::CodingParameters const& params)
    : predictors_(predictors), coding_params_(params), cost_params_(params) {
    // Every estimate made here prices one plane at a time.
    cost_params_.fractional_precision = false;
}

double PredictorSelector::estimate(const std::vector<int>& values, uint32_t w, uint32_t h) const {
    return estimate_shannon_bits(values, &cost_params_, w, h, nullptr, nullptr, nullptr);
}

// Splits the block's values into two planes of the grid's full size, so a predictor can run on
// either with the block's own coordinates. Cells outside the filled rectangle stay zero, which
// keeps a result independent of the blocks handled before. The scale must not be zero.
void PredictorSelector::fill_planes(const partition::BlockView& block) const {
    const terrain::IntGrid& grid = *block.grid;
    const std::size_t cells = static_cast<std::size_t>(grid.width) * grid.height;
    if (quotient_.width != grid.width || quotient_.height != grid.height || quotient_.values.size() != cells) {
        for (terrain::IntGrid* plane : {&quotient_, &remainder_}) {
            plane->width = grid.width;
            plane->height = grid.height;
            plane->values.assign(cells, 0);
            plane->nodata_mask.clear();
        }
    } else {
        // Only the rectangle filled last time can be non-zero.
        for (uint32_t y = planes_y0_; y < planes_y1_; ++y) {
            const std::size_t row = static_cast<std::size_t>(y) * grid.width;
            // Clearing just the old rectangle costs time in proportion to the last block, not the
            // grid. Its coordinates are still valid because this branch runs only when the
            // dimensions are unchanged.
            std::fill(quotient_.values.begin() + row + planes_x0_, quotient_.values.begin() + row + planes_x1_, 0);
            std::fill(remainder_.values.begin() + row + planes_x0_, remainder_.values.begin() + row + planes_x1_, 0);
        }
    }
    // The block plus one column to its left and one row above it, where they
    // exist: the neighbours that Left, Gradient and JPEG-LS read.
    planes_x0_ = block.x > 0 ? block.x - 1 : 0;
    planes_y0_ = block.y > 0 ? block.y - 1 : 0;
    planes_x1_ = block.x + block.width;
    planes_y1_ = block.y + block.height;
    const int scale = coding_params_.scale;
    for (uint32_t y = planes_y0_; y < planes_y1_; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * grid.width;
        for (uint32_t x = planes_x0_; x < planes_x1_; ++x) {
            const int v = grid.values[row + x];
            // Division truncates toward zero and the remainder takes the sign of v, so quotient *
            // scale + remainder gives v back: at scale 10, -23 splits into -2 and -3, and -7 into
            // 0 and -7.
            quotient_.values[row + x] = v / scale;
            remainder_.values[row + x] = v % scale;
        }
    }
}

SelectionResult PredictorSelector::select(partition::BlockView const& block) const {
    // Each offset is checked before it is subtracted, so the difference cannot drop below zero,
    // whereas a sum such as x + width could wrap and pass.
    if (block.grid == nullptr || block.width == 0 || block.height == 0 || block.x > block.grid->width ||
        block.width > block.grid->width - block.x || block.y > block.grid->height ||
        block.height > block.grid->height - block.y ||
        block.grid->values.size() < static_cast<std::size_t>(block.grid->width) * block.grid->height)
        throw std::invalid_argument("select: the block must be non-empty and lie inside its grid");
    SelectionResult result;
    const uint32_t w = block.width, h = block.height;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    const terrain::IntGrid& grid = *block.grid;

    // This branch returns before any predictor or remainder work, so the cost is the coefficients'
    // estimate alone, with no overhead added.
    if (coding_params_.pipeline_id == 1) {
        result.residuals.resize(n);
        for (uint32_t y = 0; y < h; ++y) {
            const int* src = grid.values.data() + static_cast<std::size_t>(block.y + y) * grid.width + block.x;
            std::copy(src, src + w, result.residuals.begin() + static_cast<std::ptrdiff_t>(y) * w);
        }
        if (const unsigned levels = wavelet_levels(w, h); levels > 0)
            transform::CDF53Transform::forward_2d(result.residuals, w, h, levels);
        result.cost_bits = estimate(result.residuals, w, h);
        return result;
    }

    // Value range of the block, on the grid's own values.
    int lo = std::numeric_limits<int>::max(), hi = std::numeric_limits<int>::min();
    for (uint32_t y = 0; y < h; ++y) {
        const int* row = grid.values.data() + static_cast<std::size_t>(block.y + y) * grid.width + block.x;
        for (uint32_t x = 0; x < w; ++x) {
            lo = std::min(lo, row[x]);
            hi = std::max(hi, row[x]);
        }
    }
    // Widened first, since the extremes of a block can lie further apart than an int can hold.
    const int64_t range = static_cast<int64_t>(hi) - lo;
    // A constant block tries Left alone. A range of exactly 200 still admits every predictor; 201
    // drops the two smooth ones.
    auto admitted = [range](predictor::PredictorId id) {
        if (range == 0) return id == predictor::PredictorId::Left;
        if (range > kSmoothRange) return id != predictor::PredictorId::JpegLs && id != predictor::PredictorId::Polynomial;
        return true;
    };
    // If the filter would reject the whole list, such as a constant block with no Left in the
    // list, it is ignored, so a non-empty list still yields candidates.
    const bool any_admitted = std::any_of(predictors_.begin(), predictors_.end(),
                                          [&](const predictor::Predictor* p) { return admitted(p->frozen_id()); });

    const bool fractional = coding_params_.fractional_precision;
    // Only the grid pointer changes at fractional precision; position and size stay. The range
    // filter above has already used the undivided values.
    partition::BlockView first = block;
    if (fractional) {
        fill_planes(block);
        first.grid = &quotient_;
    }

    std::vector<int> best_residuals, best_params, best_residual_params;
    double best_total = std::numeric_limits<double>::infinity();
    for (const predictor::Predictor* candidate : predictors_) {
        if (any_admitted && !admitted(candidate->frozen_id())) continue;
        // The residual buffer is not cleared: every predictor sizes it to the
        // block and writes each value, and clearing would make that sizing
        // zero-fill the whole block first.
        params_.clear();
        candidate->encode(first, residuals_, params_);
        const double plain = estimate(residuals_, w, h);
        const double params_cost = kParamBits * static_cast<double>(params_.size()) + kBlockOverhead;

        const auto zeros = static_cast<uint64_t>(std::count(residuals_.begin(), residuals_.end(), 0));
        uint8_t second_id = 0;
        double second_cost = plain;
        // Residuals that are more than 95% zero skip the second-order search. In a 16 x 16 block
        // 243 zeros still search (24300 <= 24320), while 244 do not.
        if (zeros * 100 <= static_cast<uint64_t>(n) * 95) search_second_order(w, h, plain, second_id, second_cost);

        const double total = params_cost + second_cost;
        // A tie keeps the predictor that comes earlier in the list.
        if (!(total < best_total)) continue;
        best_total = total;
        result.predictor = candidate;
        std::swap(best_params, params_);
        if (second_id != 0) {
            std::swap(best_residuals, best_second_residuals_);
            best_residual_params.assign(best_second_params_.begin(), best_second_params_.end());
            // second_cost includes the second-order parameters, so they are taken out again to
            // compare residual bits alone: with plain 1000 and a second cost of 964 that includes
            // two parameters, the saving is 1000 - 900 = 100.
            result.residual_savings_bits =
                plain - (second_cost - kParamBits * static_cast<double>(best_residual_params.size()));
        } else {
            std::swap(best_residuals, residuals_);
            // An earlier winner may have left second-order parameters here.
            best_residual_params.clear();
            result.residual_savings_bits = 0.0;
        }
        result.residual_predictor_id = second_id;
        result.has_residual_predictor = second_id != 0;
    }

    // Stays infinite when the predictor list is empty.
    result.cost_bits = best_total;
    if (fractional) {
        // The remainder plane: Gradient, Left or GAP, or the plain values.
        partition::BlockView rest = block;
        rest.grid = &remainder_;
        double best_rest = std::numeric_limits<double>::infinity();
        std::vector<int> rest_residuals, rest_params;
        for (const predictor::Predictor* candidate : predictors_) {
            const auto id = candidate->frozen_id();
            if (id != predictor::PredictorId::Gradient && id != predictor::PredictorId::Left &&
                id != predictor::PredictorId::Gap)
                continue;
            params_.clear();
            candidate->encode(rest, residuals_, params_);
            const double cost = estimate(residuals_, w, h) + kRemainderOverhead;
            if (cost < best_rest) {
                best_rest = cost;
                result.remainder_predictor = candidate;
                std::swap(rest_residuals, residuals_);
                std::swap(rest_params, params_);
            }
        }
        // A win in the loop swaps an older, possibly empty vector into residuals_, so it must be
        // sized again before the copy.
        residuals_.resize(n);
        for (uint32_t y = 0; y < h; ++y) {
            const int* src = remainder_.values.data() + static_cast<std::size_t>(block.y + y) * grid.width + block.x;
            std::copy(src, src + w, residuals_.begin() + static_cast<std::ptrdiff_t>(y) * w);
        }
        const double raw = estimate(residuals_, w, h) + kRemainderOverhead;
        // Both sides carry the same overhead, so plain values win only when strictly cheaper, or
        // when the list holds none of the three predictors. The predictor is reset because the
        // loop may have set it.
        if (raw < best_rest || result.remainder_predictor == nullptr) {
            best_rest = raw;
            result.remainder_predictor = nullptr;
            result.remainder_raw = true;
            std::swap(rest_residuals, residuals_);
            rest_params.clear();
        }
        result.cost_bits = best_total + best_rest;
        // The remainder plane goes after the quotient plane, the order in which the two-plane
        // estimate reads them.
        best_residuals.insert(best_residuals.end(), rest_residuals.begin(), rest_residuals.end());
        best_params.insert(best_params.end(), rest_params.begin(), rest_params.end());
    }
    result.residuals = std::move(best_residuals);
    result.params = std::move(best_params);
    result.residual_params = std::move(best_residual_params);
    return result;
}

// Reads the candidate's residuals from residuals_ and leaves them intact, since select still needs
// them if no trial wins. The winner is left in best_second_residuals_ and best_second_params_,
// which are meaningful only when best_id is nonzero.
void PredictorSelector::search_second_order(uint32_t w, uint32_t h, double plain, uint8_t& best_id,
                                            double& best_cost) const {
    best_id = 0;
    best_cost = plain;
    auto consider = [&](uint8_t id, double cost) {
        // With plain at 1000, the first winner must cost less than 984; after one at 980, a later
        // trial at 979 replaces it.
        const bool better = best_id == 0 ? cost < best_cost - kEntryMargin : cost < best_cost;
        if (!better) return;
        best_id = id;
        best_cost = cost;
        std::swap(best_second_residuals_, second_residuals_);
        std::swap(best_second_params_, second_params_);
    };

    second_params_.clear();
    neighbour_residuals<false>(residuals_, w, h, second_residuals_);
    consider(static_cast<uint8_t>(ResidualPredictorId::Average), estimate(second_residuals_, w, h));
    // A win swaps the former winner's parameters into second_params_, perhaps from another
    // candidate, so it is emptied before each trial.
    second_params_.clear();
    neighbour_residuals<true>(residuals_, w, h, second_residuals_);
    consider(static_cast<uint8_t>(ResidualPredictorId::Median), estimate(second_residuals_, w, h));

    // The other four run on the residuals surrounded by a zero border.
    const uint32_t pw = w + 2;
    // The border is zeroed only when the size changes. That suffices because the copy below writes
    // only the interior.
    if (padded_.width != pw || padded_.height != h + 2) {
        padded_.width = pw;
        padded_.height = h + 2;
        padded_.values.assign(static_cast<std::size_t>(pw) * (h + 2), 0);
        padded_.nodata_mask.clear();
    }
    // Row y starts at (y + 1) * pw + 1, so at w = 4 the first residual lands at index 7.
    for (uint32_t y = 0; y < h; ++y)
        std::copy(residuals_.begin() + static_cast<std::ptrdiff_t>(y) * w,
                  residuals_.begin() + static_cast<std::ptrdiff_t>(y + 1) * w,
                  padded_.values.begin() + static_cast<std::ptrdiff_t>(y + 1) * pw + 1);
    // Starting at 1, 1 gives even the first residual a left and an upper neighbour inside the
    // grid, both zero.
    const partition::BlockView inner{&padded_, 1, 1, w, h};
    // Stateless, so constructing them costs only their vtable pointers.
    const predictor::LeftPredictor left;
    const predictor::GradientPredictor gradient;
    const predictor::GapPredictor gap;
    const predictor::LeastSquaresPredictor least_squares;
    const std::pair<ResidualPredictorId, const predictor::Predictor*> trials[] = {
        {ResidualPredictorId::Left, &left},
        {ResidualPredictorId::Gradient, &gradient},
        {ResidualPredictorId::Gap, &gap},
        {ResidualPredictorId::LeastSquares, &least_squares},
    };
    // Trials run in list order after Average and Median, and equal costs keep the earlier one.
    // Parameters are charged here, so a trial must save more than they cost.
    for (const auto& [id, p] : trials) {
        second_params_.clear();
        p->encode(inner, second_residuals_, second_params_);
        consider(static_cast<uint8_t>(id),
                 estimate(second_residuals_, w, h) + kParamBits * static_cast<double>(second_params_.size()));
    }
}

}  // namespace ryk::analyzer
