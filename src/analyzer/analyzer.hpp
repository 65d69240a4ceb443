// Analysis: entropy and bit-cost estimators, the predictor selector and the
// analysis report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "coding/coding.hpp"
#include "ryk/analysis.hpp"
#include "ryk/terrain.hpp"


namespace ryk::analyzer {

/// Empirical entropy in bits per value (0 for an empty vector). NaNs sort
/// after every number and form one group of their own.
double calculate_entropy(std::vector<float> const& values);
/// Empirical entropy in bits per value (0 for an empty vector).
double calculate_entropy(std::vector<int> const& values);
/// Entropy in bits per value of a histogram of value counts, given the total
/// count (0 when total is 0). The counts need not sum to `total`.
double calculate_entropy(std::unordered_map<int, std::size_t> const& histogram, std::size_t total);

/// Estimated bits of coding a width x height block of `values` with the
/// residual stream coder: the same zero runs, magnitude classes per coding
/// context and remainder bits, each symbol stream priced at its empirical
/// order-0 entropy (remainder bits at one bit each). It ignores the coder's
/// adaptation and termination costs. With a null `params`, one plane in
/// context 0; otherwise the context's model, and a second plane of another
/// width x height values when its `fractional_precision` is set. Each
/// non-null output receives its part of the total: (remainder + class) +
/// zero-run bits. Pure and allocation-free; safe on any number of threads.
/// Throws std::invalid_argument when `values` is shorter than the planes.
double estimate_shannon_bits(std::vector<int> const& values, coding::CodingParameters const* params, unsigned width,
                             unsigned height, double* class_bits, double* zero_run_bits, double* remainder_bits);

}  // namespace ryk::analyzer

namespace ryk::predictor {
class Predictor;
}
namespace ryk::partition {
struct BlockView;
}

namespace ryk::analyzer {

/// Second-order predictors applied to a block's first-order residuals.
enum class ResidualPredictorId : uint8_t {
    None = 0,
    Average = 1,
    Median = 2,
    Left = 3,
    Gradient = 4,
    Gap = 5,
    LeastSquares = 6,
};

/// How one block is coded, with its estimated cost.
struct SelectionResult {
    /// Chosen first-order predictor; null in the wavelet pipeline and when no
    /// candidate exists.
    const predictor::Predictor* predictor = nullptr;
    /// Fractional precision only: predictor of the remainder plane, or null.
    const predictor::Predictor* remainder_predictor = nullptr;
    /// Fractional precision only: the remainder plane is coded as plain values.
    bool remainder_raw = false;
    /// Values to code, row-major: the chosen residuals (then, at fractional
    /// precision, the remainder plane's residuals or raw values); the wavelet
    /// coefficients in the wavelet pipeline.
    std::vector<int> residuals;
    /// Parameters of `predictor` (then those of `remainder_predictor`).
    std::vector<int> params;
    double cost_bits = std::numeric_limits<double>::infinity();
    bool has_residual_predictor = false;
    uint8_t residual_predictor_id = 0;  ///< a ResidualPredictorId
    std::vector<int> residual_params;
    /// First-order residual bits minus second-order residual bits (0 for None).
    double residual_savings_bits = 0.0;
};

/// Chooses, for one block, the predictor (or wavelet), the second-order
/// residual predictor and the remainder coding that cost the fewest estimated
/// bits. `select` is const but writes the selector's working buffers: one
/// selector must not be used by two threads at once (copy it per thread).
/// The predictor objects must outlive the selector.
class PredictorSelector {
public:
    PredictorSelector(std::vector<const predictor::Predictor*> const& predictors,
                      coding::CodingParameters const& params);

    /// The block must be at least 1 x 1 and lie inside its grid.
    SelectionResult select(partition::BlockView const& block) const;

    const std::vector<const predictor::Predictor*>& predictors() const { return predictors_; }
    const coding::CodingParameters& coding_params() const { return coding_params_; }

private:
    double estimate(const std::vector<int>& values, uint32_t w, uint32_t h) const;
    void fill_planes(const partition::BlockView& block) const;
    void search_second_order(uint32_t w, uint32_t h, double plain, uint8_t& best_id, double& best_cost) const;

    std::vector<const predictor::Predictor*> predictors_;
    coding::CodingParameters coding_params_;
    coding::CodingParameters cost_params_;  // coding_params_ with fractional_precision cleared
    // Working buffers, reused between calls.
    mutable std::vector<int> residuals_;
    mutable std::vector<int> params_;
    mutable std::vector<int> second_residuals_;
    mutable std::vector<int> second_params_;
    mutable std::vector<int> best_second_residuals_;
    mutable std::vector<int> best_second_params_;
    mutable terrain::IntGrid padded_;     // first-order residuals with a zero border
    mutable terrain::IntGrid quotient_;   // fractional precision: value / scale
    mutable terrain::IntGrid remainder_;  // fractional precision: value % scale
    mutable uint32_t planes_x0_ = 0, planes_y0_ = 0, planes_x1_ = 0, planes_y1_ = 0;  // rectangle last filled
};

}  // namespace ryk::analyzer

namespace ryk::analyzer {

/// What the main selection pass learns from one superblock. One record per
/// superblock index (row-major over the superblock grid), written only by the
/// worker that handles that superblock and summed afterwards in index order,
/// so the report does not depend on the thread count. Arrays indexed by
/// PredictorId have one entry per predictor of the analysis list.
struct SuperblockTally {
    uint64_t leaf_count = 0;
    uint64_t second_order_leaves = 0;
    std::array<uint64_t, 7> residual_predictor_leaves{};
    double savings_bits = 0.0;
    double structure_bits = 0.0;   ///< partition cost minus the leaves' cost_bits
    double class_bits = 0.0;
    double zero_run_bits = 0.0;
    double remainder_bits = 0.0;
    double params_bits = 0.0;
    double predictor_estimate_bits = 0.0;
    double wavelet_estimate_bits = 0.0;
    std::array<uint64_t, 6> usage{};
    uint64_t leaves_512 = 0;
    uint64_t leaves_256 = 0;
    uint64_t leaves_128 = 0;
    uint64_t leaves_other = 0;
    std::array<double, 6> selection_bits{};    ///< whole-superblock cost-model bits
    std::array<double, 6> shannon_bits{};      ///< whole-superblock residuals x order-0 entropy
    std::array<double, 6> abs_residual_sum{};
    std::array<uint64_t, 6> residual_count{};
};

/// What a selection pass at a coarser precision learns from one superblock,
/// and (from run_selection_pass) the sums over all superblocks.
struct CoarseTally {
    double leaf_bits = 0.0;       ///< sum of the leaves' cost_bits
    double structure_bits = 0.0;  ///< partition cost minus leaf_bits
    uint64_t leaf_count = 0;
};

/// Runs the encoder's selection pipeline over `grid` (quantized, NoData
/// pixels inpainted and flagged in the mask; an empty mask means no NoData)
/// with `params` (its precision and num_threads; context_model and
/// disable_quadtree as the encoder would use them) and returns the decision
/// report. Writes nothing to disk; uses params.num_threads workers, and every
/// figure is the same for any thread count. A grid with no pixels gives a
/// report of zeros (no NaN or infinity) with an estimated size of 256 bytes.
/// Throws std::invalid_argument when the grid's vectors do not match its
/// dimensions; a worker's failure arrives as std::runtime_error.
AnalysisReport analyze_terrain(terrain::IntGrid const& grid, RawElevationStats const& raw,
                               coding::CodingParameters const& params, AnalyzerOptions const& options);

/// One selection pass over `grid` with `params`, without tallying anything
/// but the leaves' cost: the sums over all superblocks, added in index order.
/// Same requirements and failures as analyze_terrain.
CoarseTally run_selection_pass(terrain::IntGrid const& grid, coding::CodingParameters const& params);

}  // namespace ryk::analyzer
