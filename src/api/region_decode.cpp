// Decoding a region of an open file: whole into a quantized grid, or stripe by
// stripe straight into elevations of a chosen type (the quantized region is then
// never held whole: the workers convert each superblock's pixels into the
// caller's memory as soon as they are decoded).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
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
                               uint32_t* blocks_decoded, ryk::ProgressCallback const& progress) {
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
    const std::size_t sample_bytes = terrain::sample_type_size(type);
    const std::span<std::byte> room = allocate(region.width(), region.height());
    if (room.size() < std::size_t{region.width()} * region.height() * sample_bytes)
        throw std::invalid_argument("the elevation buffer holds fewer than width x height samples");
    auto* out = reinterpret_cast<unsigned char*>(room.data());
    const std::size_t row_bytes = std::size_t{region.width()} * sample_bytes;
    // Each superblock's pixels are converted by the worker that decoded them,
    // while they are still in its cache, straight into the caller's memory.
    // The first misfit in row order over the region is the smallest misfit
    // index of any piece: a piece's own first misfit comes first among its
    // pixels, and row order over the region is row order within each piece.
    constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
    std::atomic<uint64_t> first_misfit{kNone};
    const StripePrefetcher::StripePiece convert = [&](uint32_t first, terrain::IntGrid const& stripe, uint32_t x,
                                                  uint32_t y, uint32_t w, uint32_t h) {
        const int64_t at = terrain::dequantize_window_as(stripe, x, y, w, h, precision, nodata, type,
                                                         out + (std::size_t{first} + y) * row_bytes + x * sample_bytes,
                                                         row_bytes);
        if (at < 0) return;
        const uint64_t index = uint64_t{first} * stripe.width + static_cast<uint64_t>(at);
        uint64_t seen = first_misfit.load();
        while (index < seen && !first_misfit.compare_exchange_weak(seen, index)) {
        }
    };
    const ryk::ProgressCallback no_progress;
    StripePrefetcher stripes(region, no_progress, convert);
    uint32_t first = 0;
    terrain::IntGrid stripe;
    while (stripes.next(first, stripe)) {
        // Stripe by stripe, top to bottom, as if each stripe were checked whole
        // once decoded: its decoding error first, then the NoData value, then
        // the first misfit in row order, which require_fits finds again to
        // report it in its own words. A misfit recorded for a later stripe,
        // still decoding, waits for that stripe.
        if (first == 0) terrain::require_nodata_fits(nodata, type);
        if (first_misfit.load() < (uint64_t{first} + stripe.height) * stripe.width)
            terrain::require_fits(stripe, precision, nodata, type, first);
    }
    if (header != nullptr) *header = region.header();
}

}  // namespace detail

}  // namespace ryk::api
