// analyze_terrain: the decision report, filled step by step.
#include "analyzer/analysis_steps.hpp"
#include "compact/compact.hpp"

namespace ryk::analyzer {

// Searches by id because the list is sorted by cost, so a position says nothing about the id. No
// match and a null name both give an empty string.
std::string AnalysisReport::chosen_predictor_name() const {
    for (const PredictorPerformance& p : predictors)
        if (p.id == chosen_predictor_id) return p.name != nullptr ? p.name : "";
    return "";
}

AnalysisReport analyze_terrain(terrain::IntGrid const& grid, RawElevationStats const& raw,
                               coding::CodingParameters const& params, AnalyzerOptions const& options) {
    // Throws before any pass indexes the vectors by width and height.
    detail::check_grid(grid);
    AnalysisReport report;
    report.width = grid.width;
    report.height = grid.height;
    report.sample_count = static_cast<uint64_t>(grid.width) * grid.height;
    report.precision = params.precision;
    report.raw = raw;

    // Must run before fill_digit_planes, which divides by the valid-pixel count derived from
    // nodata_pixels. The number of digit planes in turn decides how many coarser precisions are
    // tried.
    detail::fill_quantized_stats(grid, report);
    detail::fill_correlations(grid, report);
    detail::fill_digit_planes(grid, params, report);

    const std::vector<SuperblockTally> tallies = detail::run_main_pass(grid, params, options);
    detail::fill_from_tallies(tallies, params, options, report);
    detail::append_coarse_estimates(grid, params, report);

    // The compact model is fast enough to code for real.
    const double pixels = static_cast<double>(report.sample_count);
    if (pixels > 0)
        report.compact_bpp = 8.0 * static_cast<double>(compact::coded_bytes(grid, params.num_threads)) / pixels;
    // The compact model has to beat whichever pipeline would otherwise be recommended.
    const double rival = report.wavelet_recommended ? report.wavelet_estimate_bpp : report.budget.total_bpp;
    report.compact_recommended = pixels > 0 && report.compact_bpp < rival;
    return report;
}

}  // namespace ryk::analyzer
