// Analysis: entropy and bit-cost estimators, the predictor selector and the
// analysis report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "ryk/coding.hpp"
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
/// adaptation and termination costs. With a null `context`, one plane in
/// context 0; otherwise the context's model, and a second plane of another
/// width x height values when its `fractional_precision` is set. Each
/// non-null output receives its part of the total: (remainder + class) +
/// zero-run bits. Pure and allocation-free; safe on any number of threads.
/// Throws std::invalid_argument when `values` is shorter than the planes.
double estimate_shannon_bits(std::vector<int> const& values, coding::PipelineContext const* context, unsigned width,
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
                      coding::PipelineContext const& context);

    /// The block must be at least 1 x 1 and lie inside its grid.
    SelectionResult select(partition::BlockView const& block) const;

    const std::vector<const predictor::Predictor*>& predictors() const { return predictors_; }
    const coding::PipelineContext& context() const { return context_; }

private:
    double estimate(const std::vector<int>& values, uint32_t w, uint32_t h) const;
    void fill_planes(const partition::BlockView& block) const;
    void search_second_order(uint32_t w, uint32_t h, double plain, uint8_t& best_id, double& best_cost) const;

    std::vector<const predictor::Predictor*> predictors_;
    coding::PipelineContext context_;
    coding::PipelineContext cost_context_;  // context_ with fractional_precision cleared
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

// ---------------------------------------------------------------------------
// Analysis report: what the encoder would do with a grid, and why.

#include <array>
#include <string>

namespace ryk::analyzer {

/// Options of the analysis.
struct AnalyzerOptions {
    bool wavelets = false;  ///< also estimate the wavelet pipeline on the analysis leaves
};

/// Statistics of the original (unquantized) raster; NoData, NaN and
/// infinite samples excluded.
struct RawElevationStats {
    double min_val = 0.0;
    double max_val = 0.0;
    double mean = 0.0;
    double stddev = 0.0;  ///< population standard deviation
    uint64_t valid_pixels = 0;
    uint64_t nonfinite_nodata = 0;  ///< NaN or infinite samples treated as NoData beyond the declared NoData value
    double exact_precision = 0.0;   ///< coarsest step 10^-k (k <= 6) holding every valid sample exactly; 0 if none
};

/// Statistics of the quantized grid the encoder compresses (valid pixels only;
/// all 0 when no pixel is valid).
struct QuantizedStats {
    double min_val = 0.0;
    double max_val = 0.0;
    double mean = 0.0;
    double stddev = 0.0;  ///< population standard deviation
};

/// Shannon entropy of one decimal digit plane of the quantized magnitudes
/// (place 0 = units = finest plane).
struct DigitPlaneEntropy {
    int32_t place = 0;
    double bpp = 0.0;  ///< entropy of that digit over the valid pixels, bits per pixel
};

/// Estimated coding cost at a coarser precision.
struct PrecisionEstimate {
    double precision = 0.0;
    double bpp = 0.0;
    double estimated_file_bytes = 0.0;
};

/// Per-predictor analysis result.
struct PredictorPerformance {
    uint8_t id = 0;              ///< frozen PredictorId
    const char* name = nullptr;  ///< the predictor's static display name
    double selection_bpp = 0.0;  ///< cost-model bits per residual, predictor coding whole superblocks
    double shannon_bpp = 0.0;    ///< order-0 entropy of those whole-superblock residuals
    uint64_t usage_blocks = 0;   ///< analysis quadtree leaves won by this predictor
    double avg_abs_residual = 0.0;
};

/// Estimated bit budget breakdown (mirrors the encoder cost model), in bits
/// per pixel of the whole grid.
struct EntropyBudget {
    double magnitude_class_bpp = 0.0;
    double zero_run_bpp = 0.0;
    double remainder_bpp = 0.0;
    double params_bpp = 0.0;
    double overhead_bpp = 0.0;
    double total_bpp = 0.0;
};

/// Full decision report from analyze(). A default report has every number 0,
/// every vector empty and every flag false, except `precision` (1.0) and
/// `chosen_predictor_id` (1, Left).
struct AnalysisReport {
    /// The raster analysed, as api::analyze_file was given it; empty from
    /// analyze_terrain, which sees only a grid.
    std::string source;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t sample_count = 0;   ///< width * height, NoData pixels included
    uint64_t nodata_pixels = 0;
    double precision = 1.0;
    RawElevationStats raw;
    QuantizedStats quantized;
    double corr_h = 0.0;         ///< lag-1 horizontal correlation
    double corr_v = 0.0;         ///< lag-1 vertical correlation
    double corr_d = 0.0;         ///< lag-1 diagonal (down-right) correlation; not bounded to [-1, 1]
    std::vector<DigitPlaneEntropy> digit_planes;          ///< place 0 first
    std::vector<PrecisionEstimate> precision_estimates;   ///< the run's precision first, then coarser ones
    std::vector<PredictorPerformance> predictors;         ///< sorted by selection_bpp, ties in id order
    uint8_t chosen_predictor_id = 1;  ///< Frozen PredictorId of the quadtree winner.
    double chosen_usage_pct = 0.0;
    double second_order_usage_pct = 0.0;
    std::array<uint64_t, 7> residual_predictor_blocks{};  ///< leaves per ResidualPredictorId
    double residual_pool_savings_bits = 0.0;
    double second_order_savings_bpp = 0.0;
    uint64_t leaves_512 = 0;
    uint64_t leaves_256 = 0;
    uint64_t leaves_128 = 0;
    uint64_t leaves_64 = 0;      ///< every leaf of any other width
    uint64_t total_blocks = 0;
    EntropyBudget budget;
    double estimated_file_bytes = 0.0;
    double estimated_compression_ratio = 0.0;  ///< 4 bytes per pixel / estimated size
    bool wavelet_evaluated = false;
    double predictor_estimate_bpp = 0.0;
    double wavelet_estimate_bpp = 0.0;
    bool wavelet_recommended = false;  ///< the wavelet estimate is strictly cheaper and the precision allows it (>= 1)
    /// Bits per pixel of the whole grid of the compact context model's blocks,
    /// coded for real (not estimated); the container adds its header and index.
    double compact_bpp = 0.0;
    /// The compact model is smaller than the estimated budget of the simple
    /// context model (`budget.total_bpp`), or than the wavelet estimate when
    /// the wavelet pipeline is recommended.
    bool compact_recommended = false;

    /// Name of the first entry of `predictors` whose id is
    /// `chosen_predictor_id`; "" when none matches (or its name is null).
    std::string chosen_predictor_name() const;
};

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
/// with `context` (its precision and num_threads; context_model and
/// disable_quadtree as the encoder would use them) and returns the decision
/// report. Writes nothing to disk; uses context.num_threads workers, and every
/// figure is the same for any thread count. A grid with no pixels gives a
/// report of zeros (no NaN or infinity) with an estimated size of 256 bytes.
/// Throws std::invalid_argument when the grid's vectors do not match its
/// dimensions; a worker's failure arrives as std::runtime_error.
AnalysisReport analyze_terrain(terrain::IntGrid const& grid, RawElevationStats const& raw,
                               coding::PipelineContext const& context, AnalyzerOptions const& options);

/// One selection pass over `grid` with `context`, without tallying anything
/// but the leaves' cost: the sums over all superblocks, added in index order.
/// Same requirements and failures as analyze_terrain.
CoarseTally run_selection_pass(terrain::IntGrid const& grid, coding::PipelineContext const& context);

}  // namespace ryk::analyzer
