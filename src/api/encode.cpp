/*
 * Encodes a raster file into a .ryk file by one of two routes, chosen by the context model. The
 * compact model streams from input to output and may then have overviews added to the finished
 * file. The other models load and quantize the whole grid, build a header from it and code it
 * through a writer. Both routes fill the same result and raster info.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "core/clock.hpp"
#include "api/codec_paths.hpp"
#include "ryk/api.hpp"
#include "coding/coding.hpp"
#include "compact/compact.hpp"
#include "ryk/container.hpp"
#include "ryk/io.hpp"

namespace ryk::api {
namespace {

using core::ms_between;

}  // namespace


EncodeResult encode_file(std::string const& input, std::string const& output, EncodeOptions const& options) {
    return encode_file(input, output, options, ryk::ProgressCallback{}, nullptr);
}

EncodeResult encode_file(std::string const& input, std::string const& output, EncodeOptions const& options,
                         ryk::ProgressCallback const& progress, io::RasterInfo* raster_info) {
    // Runs before the input is opened or the output created, so bad options leave an existing
    // output as it was.
    detail::check_encode_options(options);
    const auto t0 = core::Clock::now();

    io::RasterInfo local_info;
    io::RasterInfo& info = raster_info != nullptr ? *raster_info : local_info;
    // Clears what a caller's struct may hold from an earlier encode.
    info = io::RasterInfo{};
    // Compact files stream: memory holds a stripe of 512 rows, not the grid.
    if (options.context_model == compact::kContextModel) {
        EncodeResult result = detail::encode_file_streamed(input, output, options, progress, info);
        if (options.overviews) {
            const auto start = core::Clock::now();
            // Overviews go into the completed file, so its size is read again and the extra time
            // is added to the streamed total.
            add_overviews(output, OverviewOptions{options.overview_precision, options.num_threads});
            result.output_bytes = std::filesystem::file_size(output);
            result.time_total_ms += ms_between(start, core::Clock::now());
        }
        return result;
    }
    const auto t1 = core::Clock::now();
    const terrain::IntGrid grid = io::read_gdal_quantized(input, options.precision, info);
    const auto t2 = core::Clock::now();

    const container::RykHeader header =
        detail::make_header(grid, detail::Georeferencing{info.transform, info.nodata, info.wkt_projection}, options);
    EncodeResult result;
    {
        // The scope destroys the writer before the end time is taken and the file size is read.
        container::RykWriter writer(output, header);
        detail::encode_grid(grid, writer, options, progress, result);
    }
    const auto t3 = core::Clock::now();

    result.nonfinite_nodata = info.nonfinite_nodata;
    std::error_code ec;
    const auto size = std::filesystem::file_size(output, ec);
    // A failed size query does not fail an encode that has finished: output_bytes then holds the
    // largest uint64_t, which callers must treat as unknown.
    result.output_bytes = ec ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(size);
    result.time_load_ms = ms_between(t1, t2);
    result.time_total_ms = ms_between(t0, t3);
    return result;
}

}  // namespace ryk::api
