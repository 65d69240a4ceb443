// The analysis report: what the encoder would do with a raster, and why
// (api::analyze_file, ryk analyze, ryk.analyze).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace ryk::analyzer
