// Decoding straight to elevations of a chosen type: the quantized region is
// never held whole. Each band of superblock rows is converted into the
// caller's memory while the next one decodes on the worker threads.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "api/codec_paths.hpp"
#include "api/region_reader.hpp"
#include "ryk/api.hpp"
#include "ryk/container.hpp"
#include "ryk/io.hpp"
#include "ryk/terrain.hpp"

namespace ryk::api {

namespace detail {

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

void decode_elevations(std::string const& input, DecodeOptions const& options, terrain::SampleType type,
                       ElevationBuffer const& allocate, container::RykHeader* header) {
    detail::decode_reader_elevations([&] { return io::open_reader(input); }, options, type,
                                     allocate, header);
}

void decode_array_elevations(std::span<const uint8_t> data, DecodeOptions const& options, terrain::SampleType type,
                             ElevationBuffer const& allocate, container::RykHeader* header) {
    detail::decode_reader_elevations(
        [&] { return std::make_unique<container::RykReader>(borrowed_memory_source(data)); }, options, type,
        allocate, header);
}

}  // namespace ryk::api
