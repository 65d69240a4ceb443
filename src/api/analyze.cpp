#include <chrono>

#include "ryk/analyzer.hpp"
#include "ryk/api.hpp"
#include "ryk/io.hpp"

namespace ryk::api {
namespace {

double ms_between(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) / 1e6;
}

}  // namespace

analyzer::AnalysisReport analyze_file(std::string const& path, EncodeOptions const& options,
                                      analyzer::AnalyzerOptions const& analyzer_options, double* load_ms,
                                      double* analyze_ms) {
    validate_precision(options.pipeline_id, options.precision);
    const auto t0 = std::chrono::system_clock::now();
    io::RasterInfo info;
    const terrain::IntGrid grid = io::read_gdal_quantized(path, options.precision, info);
    const auto t1 = std::chrono::system_clock::now();

    // The analysis always looks at the predictor pipeline with the simple
    // context model and the quadtree, whatever the encode options say.
    const auto context = coding::PipelineContext::make(options.precision, 0, 0, false, options.num_threads);
    const analyzer::RawElevationStats raw{info.min_val,     info.max_val,          info.mean,
                                          info.stddev,      info.valid_pixels,     info.nonfinite_nodata,
                                          info.exact_precision};
    analyzer::AnalysisReport report = analyzer::analyze_terrain(grid, raw, context, analyzer_options);
    report.source = path;
    const auto t2 = std::chrono::system_clock::now();
    if (load_ms != nullptr) *load_ms = ms_between(t0, t1);
    if (analyze_ms != nullptr) *analyze_ms = ms_between(t1, t2);
    return report;
}

}  // namespace ryk::api
