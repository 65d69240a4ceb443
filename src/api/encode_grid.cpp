// The encoder's entry over a whole quantized grid in memory: the header a
// grid's file gets and its coding into a writer. Used by encode_array and by
// encode_file for the models that code the whole grid at once.
#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "api/blocks.hpp"
#include "api/codec_paths.hpp"
#include "ryk/api.hpp"
#include "coding/coding.hpp"
#include "ryk/container.hpp"

namespace ryk::api {

namespace detail {

// Throws on the first option that fails, precision first, so a call with several bad options
// reports only one. The overview settings are looked at only when overviews are asked for. A tune
// other than balanced is refused for the other models rather than ignored.
void check_encode_options(EncodeOptions const& options) {
    validate_precision(options.pipeline_id, options.precision);
    if (options.overviews)
        check_overview_options(static_cast<uint32_t>(options.context_model), options.precision,
                               options.overview_precision);
    if (options.context_model == 2 && options.pipeline_id == 1)
        throw std::invalid_argument("context \"compact\" codes the predictor pipeline only, not the wavelet pipeline");
    if (options.tune != CompactTune::kBalanced && options.context_model != static_cast<int32_t>(ContextModel::compact))
        throw std::invalid_argument("tune \"small\" and \"fast\" apply to context \"compact\" only");
}

// The size comes from the grid and the rest from the source or the options, so the grid must be
// quantized with the same options.precision: the header's precision is what turns its integers
// back into elevations.
container::RykHeader make_header(terrain::IntGrid const& grid, Georeferencing const& georeferencing,
                                 EncodeOptions const& options) {
    container::RykHeader header;
    // Values outside the known ones fall back to 0, here and for the context model: a
    // context_model of 7 is stored as 0, while 1 and 2 are kept.
    header.pipeline_id = options.pipeline_id == 1 ? 1 : 0;
    header.context_model = options.context_model == 1 || options.context_model == 2
                               ? static_cast<uint16_t>(options.context_model) : 0;
    header.transform = georeferencing.transform;
    header.wkt_projection = georeferencing.wkt_projection;
    header.width = grid.width;
    header.height = grid.height;
    header.precision = options.precision;
    std::optional<double> nodata = georeferencing.nodata;
    // The mask is scanned only when the source names no NoData value, and the scan stops at the
    // first masked pixel.
    if (!nodata && std::any_of(grid.nodata_mask.begin(), grid.nodata_mask.end(), [](uint8_t m) { return m != 0; }))
        nodata = std::numeric_limits<double>::quiet_NaN();
    // Flag and value are set together; a NaN value is still a NoData value, so readers must test
    // the flag, not the number.
    if (nodata) {
        header.flags |= container::kFlagHasNodata;
        header.nodata_value = *nodata;
    }
    if (options.disable_quadtree) header.flags |= container::kFlagQuadtreeDisabled;
    return header;
}

// The writer must be open on a header made from the same grid and options, since the parameters
// built here have to agree with it. Load time, total time and output size are left to the caller.
void encode_grid(terrain::IntGrid const& grid, container::RykWriter& writer, EncodeOptions const& options,
                 ryk::ProgressCallback const& progress, EncodeResult& result) {
    auto params = coding::CodingParameters::make(options.precision, options.context_model,
                                                       options.pipeline_id, options.disable_quadtree,
                                                       options.num_threads);
    // make() takes no tune, so it is set separately; without this line the caller's choice would
    // be lost.
    params.compact_tune = options.tune;
    const core::EncodeStats stats = ryk::api::detail::encode_blocks(grid, writer, params, progress);
    // encode_blocks leaves the writer open, so finalizing here completes the file before the
    // result is filled.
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

// The lookup is find_tune's; an unknown name becomes an exception that quotes it.
CompactTune parse_tune(std::string const& name) {
    if (const auto tune = find_tune(name)) return *tune;
    throw std::invalid_argument("tune must be \"balanced\", \"small\" or \"fast\", not \"" + name + "\"");
}

}  // namespace ryk::api
