// The one encode path (a quantized grid and its georeferencing into a writer)
// and the one decode path (a region out of a reader), shared by the file
// operations and the in-memory ones so that the two can never drift apart.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ryk/api.hpp"
#include "coding/coding.hpp"
#include "ryk/container.hpp"
#include "ryk/io.hpp"
#include "ryk/terrain.hpp"

namespace ryk::api::detail {

/// What a source says about where its samples lie, stored in the header as given.
struct Georeferencing {
    GeoTransform transform;
    std::optional<double> nodata;
    std::string wkt_projection;
};

/// The option check of every encode: validate_precision, and the compact
/// model codes the predictor pipeline only (std::invalid_argument).
void check_encode_options(EncodeOptions const& options);

/// terrain::quantize_pixels on `threads` workers (0 = one per hardware
/// thread): the same grid, count and errors.
terrain::IntGrid quantize_pixels(TerrainView const& view, double precision, uint64_t* nonfinite_nodata,
                                 unsigned threads);

/// The header of a file coding `grid`. The NoData value is the source's; a
/// source without one whose grid still has NoData pixels (samples the
/// quantizer could not keep) records NaN.
container::RykHeader make_header(terrain::IntGrid const& grid, Georeferencing const& georeferencing,
                                 EncodeOptions const& options);

/// Codes `grid` into `writer` (open on a header from make_header) and
/// finalizes it. Fills the block counts and the coding times of `result`.
void encode_grid(terrain::IntGrid const& grid, container::RykWriter& writer, EncodeOptions const& options,
                 ryk::ProgressCallback const& progress, EncodeResult& result);

/// encode_file of a compact file: the source streamed stripe by stripe into the
/// output (written under a temporary name, renamed when complete). Fills
/// `info` as read_gdal_quantized does.
EncodeResult encode_file_streamed(std::string const& input, std::string const& output, EncodeOptions const& options,
                                  ryk::ProgressCallback const& progress, io::RasterInfo& info);

/// Overviews need the compact model and a precision of their own (0: the
/// file's) at least the file's. Throws std::invalid_argument with
/// add_overviews's messages.
void check_overview_options(uint32_t context_model, double precision, double overview_precision);

/// decode_grid over the reader `open` returns; the region is checked before
/// `open` is called.
terrain::IntGrid decode_reader(std::function<std::shared_ptr<container::RykReader>()> const& open,
                               DecodeOptions const& options, container::RykHeader* header,
                               uint32_t* blocks_decoded, ryk::ProgressCallback const& progress);

/// decode_elevations over the reader `open` returns; the region is checked
/// before `open` is called.
void decode_reader_elevations(std::function<std::shared_ptr<container::RykReader>()> const& open,
                              DecodeOptions const& options, terrain::SampleType type, ElevationBuffer const& allocate,
                              container::RykHeader* header);

}  // namespace ryk::api::detail
