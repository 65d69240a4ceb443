// Decoding a region of an open file: whole into a quantized grid, or band by
// band straight into elevations of a chosen type (the quantized region is then
// never held whole: each band is converted into the caller's memory while the
// next one decodes on the worker threads).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "api/codec_paths.hpp"
#include "api/region_reader.hpp"
#include "ryk/api.hpp"
#include "ryk/container.hpp"
#include "ryk/terrain.hpp"

namespace ryk::api {
namespace {

bool reaches_outside(container::RykHeader const& header, DecodeOptions const& options) {
    if (options.width == 0) return false;  // the whole grid
    return uint64_t{options.x} + options.width > header.width || uint64_t{options.y} + options.height > header.height;
}

}  // namespace

std::optional<double> region_nodata(container::RykHeader const& header, DecodeOptions const& options) {
    if (header.flags & container::kFlagHasNodata) return header.nodata_value;
    if (reaches_outside(header, options)) return std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
}

namespace detail {

terrain::IntGrid decode_reader(std::function<std::shared_ptr<container::RykReader>()> const& open,
                               DecodeOptions const& options, container::RykHeader* header,
                               uint32_t* blocks_decoded, coding::ProgressCallback const& progress) {
    RegionReader::check_options(options);
    RegionReader region(open(), options);
    terrain::IntGrid grid = region.decode_rows(0, region.height(), progress);
    if (header != nullptr) *header = region.header();
    if (blocks_decoded != nullptr) *blocks_decoded = region.blocks_decoded();
    return grid;
}

void decode_reader_elevations(std::function<std::shared_ptr<container::RykReader>()> const& open,
                              DecodeOptions const& options, terrain::SampleType type, ElevationBuffer const& allocate,
                              container::RykHeader* header) {
    RegionReader::check_options(options);
    RegionReader region(open(), options);
    const double precision = region.header().precision;
    const std::optional<double> nodata = region_nodata(region.header(), options);
    auto* out = static_cast<unsigned char*>(allocate(region.width(), region.height()));
    const std::size_t row_bytes = std::size_t{region.width()} * terrain::sample_type_size(type);
    const coding::ProgressCallback no_progress;
    BandPrefetcher bands(region, no_progress);
    uint32_t first = 0;
    terrain::IntGrid band;
    while (bands.next(first, band)) {
        // Band by band, top to bottom: the first misfit is the first in row order.
        terrain::require_fits(band, precision, nodata, type, first);
        terrain::dequantize_rows_as(band, 0, band.height, precision, nodata, type, out + first * row_bytes);
    }
    if (header != nullptr) *header = region.header();
}

}  // namespace detail

}  // namespace ryk::api
