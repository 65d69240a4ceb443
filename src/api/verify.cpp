#include <cstdint>
#include <exception>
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

VerifyResult verify_against(std::string const& path, container::RykHeader const& header, std::string const& tif) {
    VerifyResult result;
    // The whole grid on one worker per hardware thread, with decode_file's checks.
    const terrain::IntGrid decoded = decode_grid(path, DecodeOptions{});
    const std::size_t pixels = decoded.values.size();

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
    return verify_against(path, reader.header, tif);
}

}  // namespace ryk::api
