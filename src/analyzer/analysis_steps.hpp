// The steps of analyze_terrain, each on its own so that tests can drive them
// with hand-made grids and tallies.
#pragma once

#include <cstdint>
#include <vector>

#include "analyzer/analyzer.hpp"
#include "predictor/predictor.hpp"

namespace ryk::analyzer::detail {

/// Throws std::invalid_argument unless values (and a non-empty mask) hold
/// width * height entries.
void check_grid(terrain::IntGrid const& grid);

/// nodata_pixels and the quantized statistics of the valid pixels.
void fill_quantized_stats(terrain::IntGrid const& grid, AnalysisReport& report);
/// corr_h, corr_v and corr_d over every pixel (0 unless width, height > 1).
void fill_correlations(terrain::IntGrid const& grid, AnalysisReport& report);
/// Number of decimal digit planes: 1 at precision >= 1; p + 1 when the scale
/// is 10^p; 0 for any other scale.
unsigned digit_plane_count(coding::CodingParameters const& params);
/// digit_planes; needs sample_count and nodata_pixels filled.
void fill_digit_planes(terrain::IntGrid const& grid, coding::CodingParameters const& params,
                       AnalysisReport& report);

/// The main selection pass: one tally per superblock index.
std::vector<SuperblockTally> run_main_pass(terrain::IntGrid const& grid, coding::CodingParameters const& params,
                                           AnalyzerOptions const& options);
/// Sums the tallies in index order and fills the selection half of the report
/// (budget, predictors, chosen predictor, size estimate, wavelet comparison)
/// and its first precision estimate; needs sample_count and precision filled.
void fill_from_tallies(std::vector<SuperblockTally> const& tallies, coding::CodingParameters const& params,
                       AnalyzerOptions const& options, AnalysisReport& report);
/// One estimate per digit plane after the first, each from a selection pass
/// over the grid divided by 10^k; needs digit_planes filled.
void append_coarse_estimates(terrain::IntGrid const& grid, coding::CodingParameters const& params,
                             AnalysisReport& report);

}  // namespace ryk::analyzer::detail
