#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "api/codec_paths.hpp"
#include "ryk/api.hpp"
#include "ryk/coding.hpp"
#include "ryk/compact.hpp"
#include "ryk/container.hpp"
#include "ryk/io.hpp"

namespace ryk::api {
namespace {

double ms_between(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) / 1e6;
}

}  // namespace

namespace detail {

void check_encode_options(EncodeOptions const& options) {
    validate_precision(options.pipeline_id, options.precision);
    if (options.context_model == 2 && options.pipeline_id == 1)
        throw std::invalid_argument("context \"compact\" codes the predictor pipeline only, not the wavelet pipeline");
}

container::RykHeader make_header(terrain::IntGrid const& grid, Georeferencing const& georeferencing,
                                 EncodeOptions const& options) {
    container::RykHeader header;
    header.pipeline_id = options.pipeline_id == 1 ? 1 : 0;
    header.context_model = options.context_model == 1 || options.context_model == 2
                               ? static_cast<uint16_t>(options.context_model) : 0;
    header.transform = georeferencing.transform;
    header.wkt_projection = georeferencing.wkt_projection;
    header.width = grid.width;
    header.height = grid.height;
    header.precision = options.precision;
    std::optional<double> nodata = georeferencing.nodata;
    if (!nodata && std::any_of(grid.nodata_mask.begin(), grid.nodata_mask.end(), [](uint8_t m) { return m != 0; }))
        nodata = std::numeric_limits<double>::quiet_NaN();
    if (nodata) {
        header.flags |= container::kFlagHasNodata;
        header.nodata_value = *nodata;
    }
    if (options.disable_quadtree) header.flags |= container::kFlagQuadtreeDisabled;
    return header;
}

void encode_grid(terrain::IntGrid const& grid, container::RykWriter& writer, EncodeOptions const& options,
                 coding::ProgressCallback const& progress, EncodeResult& result) {
    const auto context = coding::PipelineContext::make(options.precision, options.context_model,
                                                       options.pipeline_id, options.disable_quadtree,
                                                       options.num_threads);
    const coding::EncodeStats stats = coding::RykEncoder::encode(grid, writer, context, progress);
    writer.finalize();
    result.width = grid.width;
    result.height = grid.height;
    result.total_blocks = stats.total_blocks;
    result.predictor_counts = stats.predictor_counts;
    result.time_quadtree_ms = stats.time_quadtree_ms;
    result.time_entropy_ms = stats.time_entropy_ms;
    result.time_io_ms = stats.time_io_ms;
}

}  // namespace detail

EncodeResult encode_file(std::string const& input, std::string const& output, EncodeOptions const& options) {
    return encode_file(input, output, options, coding::ProgressCallback{}, nullptr);
}

EncodeResult encode_file(std::string const& input, std::string const& output, EncodeOptions const& options,
                         coding::ProgressCallback const& progress, io::RasterInfo* raster_info) {
    detail::check_encode_options(options);
    const auto t0 = std::chrono::system_clock::now();

    io::RasterInfo local_info;
    io::RasterInfo& info = raster_info != nullptr ? *raster_info : local_info;
    info = io::RasterInfo{};
    // Compact files stream: memory holds a band of superblock rows, not the grid.
    if (options.context_model == compact::kContextModel)
        return detail::encode_file_streamed(input, output, options, progress, info);
    const auto t1 = std::chrono::system_clock::now();
    const terrain::IntGrid grid = io::read_gdal_quantized(input, options.precision, info);
    const auto t2 = std::chrono::system_clock::now();

    const container::RykHeader header =
        detail::make_header(grid, detail::Georeferencing{info.transform, info.nodata, info.wkt_projection}, options);
    EncodeResult result;
    {
        container::RykWriter writer(output, header);
        detail::encode_grid(grid, writer, options, progress, result);
    }
    const auto t3 = std::chrono::system_clock::now();

    result.nonfinite_nodata = info.nonfinite_nodata;
    std::error_code ec;
    const auto size = std::filesystem::file_size(output, ec);
    result.output_bytes = ec ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(size);
    result.time_load_ms = ms_between(t1, t2);
    result.time_total_ms = ms_between(t0, t3);
    return result;
}

}  // namespace ryk::api
