/*
 * Loads one raster as a quantised integer grid, runs the terrain analysis on it, and hands back
 * the report with optional timings of the two stages.
 */
#include <chrono>

#include "core/clock.hpp"
#include "analyzer/analyzer.hpp"
#include "ryk/api.hpp"
#include "ryk/io.hpp"

namespace ryk::api {
namespace {

using core::ms_between;

}  // namespace

analyzer::AnalysisReport analyze_file(std::string const& path, EncodeOptions const& options,
                                      analyzer::AnalyzerOptions const& analyzer_options, double* load_ms,
                                      double* analyze_ms) {
    // Runs ahead of the read; `pipeline_id` matters only to this check, since the coding
    // parameters below are fixed.
    validate_precision(options.pipeline_id, options.precision);
    const auto t0 = core::Clock::now();
    io::RasterInfo info;
    const terrain::IntGrid grid = io::read_gdal_quantized(path, options.precision, info);
    const auto t1 = core::Clock::now();

    // The analysis always looks at the predictor pipeline with the simple
    // context model and the quadtree, whatever the encode options say.
    const auto params = coding::CodingParameters::make(options.precision, 0, 0, false, options.num_threads);
    // `info` is filled by the read above, so these figures can't be gathered earlier.
    const analyzer::RawElevationStats raw{info.min_val,     info.max_val,          info.mean,
                                          info.stddev,      info.valid_pixels,     info.nonfinite_nodata,
                                          info.exact_precision};
    analyzer::AnalysisReport report = analyzer::analyze_terrain(grid, raw, params, analyzer_options);
    report.source = path;
    const auto t2 = core::Clock::now();
    // Either pointer may be null. Both are written only after the analysis returns, so an
    // exception leaves the caller's values untouched.
    if (load_ms != nullptr) *load_ms = ms_between(t0, t1);
    if (analyze_ms != nullptr) *analyze_ms = ms_between(t1, t2);
    return report;
}

}  // namespace ryk::api
