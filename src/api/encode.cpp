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
    if (options.context_model == compact::kContextModel) {
        EncodeResult result = detail::encode_file_streamed(input, output, options, progress, info);
        if (options.overviews) {
            const auto start = std::chrono::system_clock::now();
            add_overviews(output, OverviewOptions{options.overview_precision, options.num_threads});
            result.output_bytes = std::filesystem::file_size(output);
            result.time_total_ms += ms_between(start, std::chrono::system_clock::now());
        }
        return result;
    }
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
