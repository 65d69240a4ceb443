#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/partial_file.hpp"
#include "api/codec_paths.hpp"
#include "api/region_reader.hpp"
#include "ryk/api.hpp"
#include "coding/coding.hpp"
#include "ryk/container.hpp"
#include "ryk/io.hpp"
#include "ryk/terrain.hpp"

namespace ryk::api {
namespace {

// The GeoTIFF is written in strips of this many rows from the region's top,
// whatever the stripes the decoder produces: the same writes
// in the same order make the same file.
constexpr uint32_t kStripRows = 256;

// Appends the rows of `stripe` below those of `into` (same width).
void append_rows(terrain::IntGrid& into, terrain::IntGrid&& stripe) {
    if (into.height == 0) {
        into = std::move(stripe);
        return;
    }
    into.values.insert(into.values.end(), stripe.values.begin(), stripe.values.end());
    into.nodata_mask.insert(into.nodata_mask.end(), stripe.nodata_mask.begin(), stripe.nodata_mask.end());
    into.height += stripe.height;
}

// Drops the first `rows` rows of `grid`.
void drop_rows(terrain::IntGrid& grid, uint32_t rows) {
    const auto n = static_cast<std::ptrdiff_t>(std::size_t{grid.width} * rows);
    grid.values.erase(grid.values.begin(), grid.values.begin() + n);
    grid.nodata_mask.erase(grid.nodata_mask.begin(), grid.nodata_mask.begin() + n);
    grid.height -= rows;
}

}  // namespace


terrain::IntGrid decode_grid(std::string const& input, DecodeOptions const& options, container::RykHeader* header,
                             uint32_t* blocks_decoded, ryk::ProgressCallback const& progress) {
    return detail::decode_reader([&] { return io::open_reader(input); }, options, header,
                                 blocks_decoded, progress);
}

DecodeResult decode_file(std::string const& input, std::string const& output, DecodeOptions const& options) {
    return decode_file(input, output, options, ryk::ProgressCallback{});
}

// Streams the region: one stripe decoded at a time (on the
// worker threads), its rows written in strips as soon as a strip is complete,
// so memory holds about two stripes and a strip of the region's width.
DecodeResult decode_file(std::string const& input, std::string const& output, DecodeOptions const& options,
                         ryk::ProgressCallback const& progress, terrain::SampleType output_type) {
    detail::RegionReader::check_options(options);
    detail::RegionReader region(io::open_reader(input), options);
    const container::RykHeader& header = region.header();
    const uint32_t rw = region.width(), rh = region.height();

    GeoTransform transform = header.transform;
    const double dx = options.x, dy = options.y;
    transform.origin_x = header.transform.origin_x + dx * header.transform.pixel_width + dy * header.transform.rotation_x;
    transform.origin_y = header.transform.origin_y + dx * header.transform.rotation_y + dy * header.transform.pixel_height;
    const std::optional<double> nodata = region_nodata(header, options);

    terrain::IntGrid pending;  // decoded rows not yet written, from region row `written`
    pending.width = rw;
    // The next stripe decodes on the worker threads while the strips of the
    // current one are converted and written: GDAL's writing (DEFLATE) then
    // costs no decoding time.
    detail::StripePrefetcher stripes(region, progress);
    auto take_stripe = [&] {
        uint32_t first = 0;
        terrain::IntGrid stripe;
        if (!stripes.next(first, stripe)) throw std::logic_error("decode_file: the stripes end before the region");
        // Checked stripe by stripe; a misfit after the first removes the partial output.
        terrain::require_fits(stripe, header.precision, nodata, output_type, first);
        append_rows(pending, std::move(stripe));
    };
    if (rh > 0) take_stripe();  // the first stripe before any output exists

    // A GeoTIFF file is written under a temporary name beside it and renamed
    // once complete: a corrupt block halfway leaves neither a partial file nor
    // a lost one. Anything else at that path (a device, a pipe) is written
    // in place.
    core::PartialFile file(output, true);
    std::optional<io::GdalWriter> writer;
    try {
        writer.emplace(file.path(), rw, rh, transform, header.wkt_projection, nodata, output_type);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(file.naming_final(e.what()));
    }
    try {
        const std::size_t strip_samples = std::size_t{rw} * std::min(kStripRows, rh);
        std::vector<unsigned char> strip(strip_samples * terrain::sample_type_size(output_type), 0);
        for (uint32_t written = 0; written < rh;) {
            const uint32_t rows = std::min(kStripRows, rh - written);
            while (pending.height < rows) take_stripe();
            terrain::dequantize_rows_as(pending, 0, rows, header.precision, nodata, output_type, strip.data());
            writer->write_rows(written, strip.data(), output_type, rows, rw);
            drop_rows(pending, rows);
            written += rows;
        }
        writer->close();  // the last tiles reach the disk here
        writer.reset();
        file.commit();
    } catch (...) {
        writer.reset();  // closed before its partial file goes
        throw;
    }

    DecodeResult result;
    result.blocks_decoded = region.blocks_decoded();
    result.width = rw;
    result.height = rh;
    return result;
}

void decode_elevations(std::string const& input, DecodeOptions const& options, terrain::SampleType type,
                       ElevationBuffer const& allocate, container::RykHeader* header) {
    detail::decode_reader_elevations([&] { return io::open_reader(input); }, options, type,
                                     allocate, header);
}

}  // namespace ryk::api
