#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ryk/api.hpp"
#include "ryk/coding.hpp"
#include "ryk/container.hpp"
#include "ryk/io.hpp"
#include "ryk/terrain.hpp"

namespace ryk::api {
namespace {

VerifyResult verify_checksums(container::RykReader& reader) {
    VerifyResult result;
    result.blocks_checked = reader.entries.size();
    std::vector<uint8_t> payload;
    for (auto const& entry : reader.entries) {
        try {
            reader.read_block(entry, payload);
        } catch (const std::exception& e) {
            result.message = "Block [" + std::to_string(entry.x) + "," + std::to_string(entry.y) + "] corrupt - " +
                             e.what();
            return result;
        }
    }
    result.passed = true;
    result.message = "All " + std::to_string(reader.entries.size()) + " block checksums are valid.";
    return result;
}

// Before the whole grid is allocated from a size the header merely claims:
// a valid file's blocks cover each of its pixels exactly once.
void check_index_covers_grid(container::RykReader const& reader) {
    const uint64_t pixels = uint64_t{reader.header.width} * reader.header.height;
    uint64_t covered = 0;
    for (auto const& e : reader.entries)
        covered += uint64_t{std::min(e.width, coding::kSuperblockSize)} * std::min(e.height, coding::kSuperblockSize);
    if (pixels >= (uint64_t{1} << 32) || covered != pixels)
        throw std::runtime_error("Corrupt RYK: block index covers " + std::to_string(covered) + " pixels of a " +
                                 std::to_string(reader.header.width) + " x " + std::to_string(reader.header.height) +
                                 " grid");
}

VerifyResult verify_against(container::RykReader& reader, std::string const& tif) {
    VerifyResult result;
    container::RykHeader const& header = reader.header;
    check_index_covers_grid(reader);
    constexpr uint32_t kMaxSide = std::numeric_limits<int32_t>::max();
    if (header.width > kMaxSide || header.height > kMaxSide)
        throw std::runtime_error("Grid of " + std::to_string(header.width) + " x " + std::to_string(header.height) +
                                 " pixels has a side longer than 2147483647 pixels");
    terrain::IntGrid decoded;
    decoded.width = header.width;
    decoded.height = header.height;
    const std::size_t pixels = std::size_t{header.width} * header.height;
    decoded.values.assign(pixels, 0);
    decoded.nodata_mask.assign(pixels, 0);
    coding::RykDecoder::decode(reader, decoded, 0, 0, static_cast<int>(header.width),
                               static_cast<int>(header.height), 0);

    io::RasterInfo info;
    const terrain::IntGrid source = io::read_gdal_quantized(tif, header.precision, info);
    if (info.width != header.width || info.height != header.height) {
        result.message = "Dimension mismatch (" + std::to_string(info.width) + "x" + std::to_string(info.height) +
                         " vs " + std::to_string(header.width) + "x" + std::to_string(header.height) + ")";
        return result;
    }

    result.pixels_checked = pixels;
    uint64_t mismatched = 0;
    const bool source_has_mask = !source.nodata_mask.empty();
    for (std::size_t i = 0; i < pixels; ++i) {
        const bool a = decoded.nodata_mask[i] != 0;
        const bool b = source_has_mask && source.nodata_mask[i] != 0;
        mismatched += (a != b) || (!a && decoded.values[i] != source.values[i]);
    }
    result.mismatched_pixels = mismatched;
    if (mismatched == 0) {
        result.passed = true;
        result.message = "Verification passed: " + std::to_string(pixels) + " pixels are identical.";
    } else {
        result.message = std::to_string(mismatched) + " of " + std::to_string(pixels) + " pixels differ.";
    }
    return result;
}

}  // namespace

VerifyResult verify_file(std::string const& path, std::string const& tif) {
    container::RykReader reader(path);
    if (tif.empty()) return verify_checksums(reader);
    return verify_against(reader, tif);
}

}  // namespace ryk::api
