#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/codec_paths.hpp"
#include "ryk/api.hpp"
#include "ryk/coding.hpp"
#include "ryk/container.hpp"
#include "ryk/io.hpp"
#include "ryk/terrain.hpp"

namespace ryk::api {
namespace {

constexpr uint32_t kStripRows = 256;

// The decoder takes the region as int, and the superblock scheduler adds up
// to 511 to its ends in 32-bit arithmetic: both hold below 2^31. A grid holds
// fewer than 2^32 pixels.
void check_region(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    constexpr uint64_t kMaxEnd = std::numeric_limits<int32_t>::max();
    if (uint64_t{x} + width > kMaxEnd || uint64_t{y} + height > kMaxEnd)
        throw std::invalid_argument("region must end at or before pixel 2147483647 (x + width, y + height)");
    if (uint64_t{width} * height >= (uint64_t{1} << 32))
        throw std::invalid_argument("region must hold fewer than 4294967296 pixels");
}

// Before the whole grid is allocated from a size the header merely claims:
// a valid file's blocks cover each of its pixels exactly once.
void check_index_covers_grid(container::RykReader const& reader) {
    const uint64_t pixels = uint64_t{reader.header.width} * reader.header.height;
    uint64_t covered = 0;
    for (auto const& e : reader.entries)  // a block never exceeds a superblock; clamping keeps the sum small
        covered += uint64_t{std::min(e.width, coding::kSuperblockSize)} * std::min(e.height, coding::kSuperblockSize);
    if (pixels >= (uint64_t{1} << 32) || covered != pixels)
        throw std::runtime_error("Corrupt RYK: block index covers " + std::to_string(covered) + " pixels of a " +
                                 std::to_string(reader.header.width) + " x " + std::to_string(reader.header.height) +
                                 " grid");
}

// The region's pixels past the grid's right or bottom edge are NoData.
void mark_outside(terrain::IntGrid& grid, uint32_t x, uint32_t y, uint32_t grid_width, uint32_t grid_height) {
    const uint64_t inside_cols = x >= grid_width ? 0 : std::min<uint64_t>(grid.width, grid_width - x);
    const uint64_t inside_rows = y >= grid_height ? 0 : std::min<uint64_t>(grid.height, grid_height - y);
    for (uint64_t row = 0; row < grid.height; ++row) {
        uint8_t* mask = grid.nodata_mask.data() + row * grid.width;
        if (row >= inside_rows)
            std::fill(mask, mask + grid.width, uint8_t{1});
        else
            std::fill(mask + inside_cols, mask + grid.width, uint8_t{1});
    }
}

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

terrain::IntGrid decode_reader(std::function<std::unique_ptr<container::RykReader>()> const& open,
                               DecodeOptions const& options, container::RykHeader* header,
                               uint32_t* blocks_decoded, coding::ProgressCallback const& progress) {
    if ((options.width == 0) != (options.height == 0))
        throw std::invalid_argument("region must specify both width and height (or neither for the full grid)");
    const bool whole = options.width == 0;
    if (!whole) check_region(options.x, options.y, options.width, options.height);

    const std::unique_ptr<container::RykReader> opened = open();
    container::RykReader& reader = *opened;
    uint32_t rw = options.width, rh = options.height;
    if (whole) {
        check_index_covers_grid(reader);
        rw = reader.header.width;
        rh = reader.header.height;
        // The decoder addresses pixels with int: a longer side is no grid we write.
        constexpr uint32_t kMaxSide = std::numeric_limits<int32_t>::max();
        if (rw > kMaxSide || rh > kMaxSide)
            throw std::runtime_error("Corrupt RYK: grid of " + std::to_string(rw) + " x " + std::to_string(rh) +
                                     " pixels has a side longer than 2147483647 pixels");
        check_region(options.x, options.y, rw, rh);
    } else if (options.x >= reader.header.width || options.y >= reader.header.height) {
        throw std::invalid_argument("region (" + std::to_string(options.x) + ", " + std::to_string(options.y) + ", " +
                                    std::to_string(rw) + ", " + std::to_string(rh) + ") lies outside the " +
                                    std::to_string(reader.header.width) + " x " +
                                    std::to_string(reader.header.height) + " grid");
    }

    terrain::IntGrid grid;
    grid.width = rw;
    grid.height = rh;
    const std::size_t pixels = std::size_t{rw} * rh;
    grid.values.assign(pixels, 0);
    grid.nodata_mask.assign(pixels, 0);
    if (reaches_outside(reader.header, options))
        mark_outside(grid, options.x, options.y, reader.header.width, reader.header.height);
    const uint32_t blocks =
        coding::RykDecoder::decode(reader, grid, static_cast<int>(options.x), static_cast<int>(options.y),
                                   static_cast<int>(rw), static_cast<int>(rh), options.num_threads, progress);
    if (header != nullptr) *header = reader.header;
    if (blocks_decoded != nullptr) *blocks_decoded = blocks;
    return grid;
}

}  // namespace detail

terrain::IntGrid decode_grid(std::string const& input, DecodeOptions const& options, container::RykHeader* header,
                             uint32_t* blocks_decoded, coding::ProgressCallback const& progress) {
    return detail::decode_reader([&] { return std::make_unique<container::RykReader>(input); }, options, header,
                                 blocks_decoded, progress);
}

DecodeResult decode_file(std::string const& input, std::string const& output, DecodeOptions const& options) {
    return decode_file(input, output, options, coding::ProgressCallback{});
}

DecodeResult decode_file(std::string const& input, std::string const& output, DecodeOptions const& options,
                         coding::ProgressCallback const& progress, terrain::SampleType output_type) {
    container::RykHeader header;
    uint32_t blocks = 0;
    const terrain::IntGrid grid = decode_grid(input, options, &header, &blocks, progress);
    const uint32_t rw = grid.width, rh = grid.height;

    GeoTransform transform = header.transform;
    const double dx = options.x, dy = options.y;
    transform.origin_x = header.transform.origin_x + dx * header.transform.pixel_width + dy * header.transform.rotation_x;
    transform.origin_y = header.transform.origin_y + dx * header.transform.rotation_y + dy * header.transform.pixel_height;
    const std::optional<double> nodata = region_nodata(header, options);
    terrain::require_fits(grid, header.precision, nodata, output_type);  // before the output exists

    {
        io::GdalWriter writer(output, rw, rh, transform, header.wkt_projection, nodata, output_type);
        const std::size_t strip_samples = std::size_t{rw} * std::min(kStripRows, rh);
        std::vector<unsigned char> strip(strip_samples * terrain::sample_type_size(output_type), 0);
        for (uint32_t row = 0; row < rh; row += kStripRows) {
            const uint32_t rows = std::min(kStripRows, rh - row);
            terrain::dequantize_rows_as(grid, row, rows, header.precision, nodata, output_type, strip.data());
            writer.write_rows(row, strip.data(), output_type, rows, rw);
        }
        writer.close();  // the last tiles reach the disk here
    }

    DecodeResult result;
    result.blocks_decoded = blocks;
    result.width = rw;
    result.height = rh;
    return result;
}

}  // namespace ryk::api
