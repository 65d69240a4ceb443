// Encoding a raster held in memory into .ryk bytes, and decoding .ryk bytes
// held in memory: the file operations' own paths, with a string stream in
// place of GDAL and the files.
#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include "core/clock.hpp"
#include "api/codec_paths.hpp"
#include "ryk/api.hpp"
#include "compact/compact.hpp"
#include "ryk/terrain.hpp"

namespace ryk::api {
namespace {

using core::ms_since;

}  // namespace

std::vector<uint8_t> encode_array(TerrainView const& view, EncodeOptions const& options, EncodeResult* result,
                                  ryk::ProgressCallback const& progress) {
    detail::check_encode_options(options);
    const auto start = core::Clock::now();
    uint64_t nonfinite = 0;
    terrain::IntGrid grid = detail::quantize_pixels(view, options.precision, &nonfinite, options.num_threads);
    // As terrain::quantize; the compact model codes the NoData mask and no
    // value under it, so it needs no inpainted fill (the bytes are the same
    // without it).
    if (options.context_model != compact::kContextModel && (view.nodata || nonfinite != 0)) terrain::inpaint(grid);
    const double load_ms = ms_since(start);

    const container::RykHeader header =
        detail::make_header(grid, detail::Georeferencing{view.transform, view.nodata, view.wkt_projection}, options);
    EncodeResult local;
    EncodeResult& r = result != nullptr ? *result : local;
    r = EncodeResult{};
    std::ostringstream out(std::ios::binary);
    {
        container::RykWriter writer(out, header);
        detail::encode_grid(grid, writer, options, progress, r);
    }
    std::string bytes = std::move(out).str();
    if (options.overviews) {
        const std::vector<uint8_t> with = add_overviews_array(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
            OverviewOptions{options.overview_precision, options.num_threads});
        bytes.assign(with.begin(), with.end());
    }
    r.output_bytes = bytes.size();
    r.time_load_ms = load_ms;
    r.nonfinite_nodata = nonfinite;
    r.time_total_ms = ms_since(start);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

terrain::IntGrid decode_array(std::span<const uint8_t> data, DecodeOptions const& options,
                              container::RykHeader* header, uint32_t* blocks_decoded) {
    return detail::decode_reader(
        [&] { return std::make_unique<container::RykReader>(borrowed_memory_source(data)); }, options, header,
        blocks_decoded, {});
}

void decode_array_elevations(std::span<const uint8_t> data, DecodeOptions const& options, terrain::SampleType type,
                             ElevationBuffer const& allocate, container::RykHeader* header) {
    detail::decode_reader_elevations(
        [&] { return std::make_unique<container::RykReader>(borrowed_memory_source(data)); }, options, type,
        allocate, header);
}

}  // namespace ryk::api
