// From per-superblock tallies to the report's selection figures: bit budget,
// per-predictor performance, the chosen predictor and the size estimate.
#include <algorithm>
#include <cstddef>

#include "analyzer/analysis_steps.hpp"

namespace ryk::analyzer::detail {

// Adds the superblock tallies into one sum, then turns the sums into the report's figures. The
// report must already hold sample_count and precision, since the per-pixel rates, the wavelet
// recommendation and the precision estimate read them. Later steps here also read fields set by
// earlier ones, so their order matters.
void fill_from_tallies(std::vector<SuperblockTally> const& tallies, coding::CodingParameters const& params,
                       AnalyzerOptions const& options, AnalysisReport& report) {
    // Sums in index order: the figures must not depend on which worker
    // finished first.
    SuperblockTally sum;
    double overhead_bits = 0.0;
    // A flat charge in bits for each leaf, larger when the precision is fractional. Three leaves
    // cost 3 * 17 = 51 bits, or 75 with a fractional precision, on top of the structure bits.
    const double leaf_overhead = params.fractional_precision ? 25.0 : 17.0;
    for (const SuperblockTally& t : tallies) {
        sum.leaf_count += t.leaf_count;
        sum.second_order_leaves += t.second_order_leaves;
        for (std::size_t j = 0; j < sum.residual_predictor_leaves.size(); ++j)
            sum.residual_predictor_leaves[j] += t.residual_predictor_leaves[j];
        sum.savings_bits += t.savings_bits;
        overhead_bits += t.structure_bits + leaf_overhead * static_cast<double>(t.leaf_count);
        sum.class_bits += t.class_bits;
        sum.zero_run_bits += t.zero_run_bits;
        sum.remainder_bits += t.remainder_bits;
        sum.params_bits += t.params_bits;
        sum.predictor_estimate_bits += t.predictor_estimate_bits;
        sum.wavelet_estimate_bits += t.wavelet_estimate_bits;
        sum.leaves_512 += t.leaves_512;
        sum.leaves_256 += t.leaves_256;
        sum.leaves_128 += t.leaves_128;
        sum.leaves_other += t.leaves_other;
        // These arrays have one slot per predictor and stay separate, so that predictors can be
        // compared with each other further down.
        for (std::size_t k = 0; k < sum.usage.size(); ++k) {
            sum.usage[k] += t.usage[k];
            sum.selection_bits[k] += t.selection_bits[k];
            sum.shannon_bits[k] += t.shannon_bits[k];
            sum.abs_residual_sum[k] += t.abs_residual_sum[k];
            sum.residual_count[k] += t.residual_count[k];
        }
    }

    // A grid without pixels has no per-pixel figures: they stay 0 rather
    // than becoming NaN.
    const double pixels = static_cast<double>(report.sample_count);
    const auto per_pixel = [&](double bits) { return report.sample_count > 0 ? bits / pixels : 0.0; };

    report.residual_predictor_blocks = sum.residual_predictor_leaves;
    report.total_blocks = sum.leaf_count;
    report.leaves_512 = sum.leaves_512;
    report.leaves_256 = sum.leaves_256;
    report.leaves_128 = sum.leaves_128;
    // Takes in every leaf whose width is none of 512, 256 and 128, not only those 64 wide.
    report.leaves_64 = sum.leaves_other;
    report.residual_pool_savings_bits = sum.savings_bits;

    EntropyBudget& b = report.budget;
    b.magnitude_class_bpp = per_pixel(sum.class_bits);
    b.zero_run_bpp = per_pixel(sum.zero_run_bits);
    b.remainder_bpp = per_pixel(sum.remainder_bits);
    b.params_bpp = per_pixel(sum.params_bits);
    b.overhead_bpp = per_pixel(overhead_bits);
    // Adds up the five rates above, so it must come after them; the file size and the precision
    // estimate are built on it.
    b.total_bpp = b.zero_run_bpp + b.magnitude_class_bpp + b.remainder_bpp + b.params_bpp + b.overhead_bpp;

    report.predictor_estimate_bpp = per_pixel(sum.predictor_estimate_bits);
    report.wavelet_estimate_bpp = per_pixel(sum.wavelet_estimate_bits);
    const double blocks = static_cast<double>(report.total_blocks);
    report.second_order_usage_pct =
        report.total_blocks > 0 ? 100.0 * static_cast<double>(sum.second_order_leaves) / blocks : 0.0;
    report.second_order_savings_bpp = per_pixel(report.residual_pool_savings_bits);
    // Bits become bytes, plus 36 bytes per leaf and 256 per file. For 1,000,000 pixels at 2 bits
    // each in 100 leaves that is 250,000 + 3,600 + 256 = 253,856 bytes.
    report.estimated_file_bytes = pixels * b.total_bpp / 8.0 + 36.0 * blocks + 256.0;
    // Compares against four bytes per pixel: the same example gives 4,000,000 / 253,856, about
    // 15.8. A grid without pixels gives 0.
    report.estimated_compression_ratio =
        report.estimated_file_bytes > 0.0 ? 4.0 * pixels / report.estimated_file_bytes : 0.0;

    const predictor::PredictorSet predictors;
    report.predictors.clear();
    // The main pass counts usage under frozen_id but costs under the position in the list. Joining
    // both by k relies on the two numberings being the same.
    for (std::size_t k = 0; k < predictors.list().size() && k < sum.usage.size(); ++k) {
        PredictorPerformance p;
        p.id = static_cast<uint8_t>(predictors.list()[k]->frozen_id());
        p.name = predictors.list()[k]->display_name();
        const uint64_t r = sum.residual_count[k];
        // Costs are averaged over the predictor's own residuals, not over the report's pixels.
        // With no residuals the division is skipped and the costs keep their initial values.
        if (r > 0) {
            const double rd = static_cast<double>(r);
            p.selection_bpp = sum.selection_bits[k] / rd;
            p.shannon_bpp = sum.shannon_bits[k] / rd;
            p.avg_abs_residual = sum.abs_residual_sum[k] / rd;
        }
        p.usage_blocks = sum.usage[k];
        report.predictors.push_back(p);
    }
    // Stable, so predictors of equal cost stay in list order and the report comes out the same on
    // each run.
    std::stable_sort(report.predictors.begin(), report.predictors.end(),
                     [](const PredictorPerformance& a, const PredictorPerformance& b) {
                         return a.selection_bpp < b.selection_bpp;
                     });

    // The most used predictor; on a tie the one with the lower selection cost.
    uint64_t best = 0;
    for (const PredictorPerformance& p : report.predictors) {
        // Strictly greater, so among equals the first in the sorted list stays. If no predictor
        // was used, best remains 0 and the chosen id is left as it was.
        if (p.usage_blocks > best) {
            best = p.usage_blocks;
            report.chosen_predictor_id = p.id;
        }
    }
    report.chosen_usage_pct = report.total_blocks > 0 ? 100.0 * static_cast<double>(best) / blocks : 0.0;

    report.wavelet_evaluated = options.wavelets;
    // Only what encode accepts is recommended: the wavelet pipeline needs precision >= 1.
    report.wavelet_recommended = options.wavelets && report.precision >= 1.0 &&
                                 report.predictor_estimate_bpp > report.wavelet_estimate_bpp;

    // The estimate at the grid's own precision goes in first; append_coarse_estimates adds the
    // coarser ones behind it.
    report.precision_estimates.push_back(
        PrecisionEstimate{report.precision, b.total_bpp, report.estimated_file_bytes});
}

}  // namespace ryk::analyzer::detail
