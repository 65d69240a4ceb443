/*
 * Checks a .ryk file in one of two ways. Without a source raster it reads each block in turn and
 * stops at the first one that throws; with one it decodes the whole grid, then walks the raster
 * strip by strip and counts the pixels that disagree. Both ways set passed only on success and
 * describe a mismatch or a corrupt block in the message. Errors from opening the file, decoding
 * the grid or reading the raster are not caught here and reach the caller.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "ryk/api.hpp"
#include "coding/coding.hpp"
#include "ryk/container.hpp"
#include "ryk/io.hpp"
#include "ryk/terrain.hpp"
#include "terrain/quantize_kernel.hpp"

namespace ryk::api {
namespace {

VerifyResult verify_checksums(container::RykReader& reader) {
    VerifyResult result;
    result.blocks_checked = reader.entries.size();
    std::vector<uint8_t> payload;
    // A remote file's blocks come in batches of adjacent ranges; memory holds one batch.
    constexpr std::size_t kBatch = 256;
    std::vector<uint32_t> batch;
    for (std::size_t i = 0; i < reader.entries.size(); ++i) {
        const container::BlockIndexEntry& entry = reader.entries[i];
        try {
            // Runs at the first entry of each batch: with 600 blocks at i = 0, 256 and 512, the
            // last batch holding 88. It sits inside the try, so a prefetch that throws also
            // becomes a result, under the block at i.
            if (i % kBatch == 0) {
                batch.clear();
                for (std::size_t j = i; j < std::min(reader.entries.size(), i + kBatch); ++j)
                    batch.push_back(static_cast<uint32_t>(j));
                reader.prefetch(batch);
            }
            // The bytes are not used: the check is that reading does not throw. One buffer serves
            // all the blocks.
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

std::string number_text(double v) {
    // Six significant digits need at most 13 characters, as in -1.23457e+308, so the text is not
    // cut.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6g", v);
    return buffer;
}

VerifyResult verify_against(std::string const& path, container::RykHeader const& header, std::string const& tif) {
    VerifyResult result;
    // The whole grid on one worker per hardware thread, with decode_file's checks.
    const terrain::IntGrid decoded = decode_grid(path, DecodeOptions{});
    const std::size_t pixels = decoded.values.size();

    // A valid pixel passes within half a step of its source sample. Rebuilding
    // value x precision and quantizing v x (1 / precision) each round once in
    // float64, so the bound allows a few units in the last place besides.
    const double precision = header.precision;
    const double half = precision / 2.0;
    constexpr double kUlps = 8.0 * std::numeric_limits<double>::epsilon();

    uint64_t mismatched = 0;
    double max_error = 0.0;
    std::optional<std::size_t> first_failure;
    bool size_mismatch = false;
    io::RasterInfo info;
    io::read_gdal_strips(tif, info, [&](uint32_t row, uint32_t rows, const double* samples) {
        // Must come before any indexing: decoded has the header's dimensions, so first + i could
        // pass its end for a larger raster.
        if (info.width != header.width || info.height != header.height) {
            size_mismatch = true;
            return;
        }
        const terrain::detail::NodataTest source_nodata(info.nodata);
        const std::size_t first = std::size_t{row} * info.width;
        const std::size_t n = std::size_t{rows} * info.width;
        for (std::size_t i = 0; i < n; ++i) {
            const double v = samples[i];
            const bool source_hole = source_nodata(v);
            const bool decoded_hole = decoded.nodata_mask[first + i] != 0;
            // A hole in only one of the two fails. A hole in both passes and leaves max_error
            // alone.
            bool fails = source_hole != decoded_hole;
            if (!source_hole && !decoded_hole) {
                const double rebuilt = static_cast<double>(decoded.values[first + i]) * precision;
                const double error = std::fabs(rebuilt - v);
                max_error = std::max(max_error, error);
                // At precision 0.5 half is 0.25: a source of 10.2 stored as 20 rebuilds to 10.0
                // and passes with error 0.2. The slack grows with the magnitudes, as float64
                // rounding does.
                fails = error > half + kUlps * (std::fabs(v) + std::fabs(rebuilt));
            }
            if (fails) {
                ++mismatched;
                if (!first_failure) first_failure = first + i;
            }
        }
    });
    // The dimensions are compared again because the flag is set only if a strip arrives.
    if (size_mismatch || info.width != header.width || info.height != header.height) {
        result.message = "Dimension mismatch (" + std::to_string(info.width) + "x" + std::to_string(info.height) +
                         " vs " + std::to_string(header.width) + "x" + std::to_string(header.height) + ")";
        return result;
    }

    result.pixels_checked = pixels;
    result.mismatched_pixels = mismatched;
    result.max_error = max_error;
    // The two escaped bytes are the plus-minus sign in UTF-8.
    const std::string bound = "\xc2\xb1" + number_text(half);
    if (mismatched == 0) {
        result.passed = true;
        result.message = "Verification passed: " + std::to_string(pixels) + " pixels, every valid pixel within " +
                         bound + " of the source (float64 rounding allowed), largest error " +
                         number_text(max_error) + ".";
    } else {
        // Set whenever mismatched is not 0, since both change in the same branch. The index is
        // row-major: at width 1000, 2345 is pixel (345, 2).
        const std::size_t at = *first_failure;
        result.message = std::to_string(mismatched) + " of " + std::to_string(pixels) +
                         " pixels differ: outside " + bound +
                         " of the source or NoData in only one of them; largest error " + number_text(max_error) +
                         "; first at pixel (" + std::to_string(at % header.width) + ", " +
                         std::to_string(at / header.width) + ").";
    }
    return result;
}

}  // namespace

VerifyResult verify_file(std::string const& path, std::string const& tif) {
    // Must outlive the comparison, which takes the header by reference; decode_grid is given the
    // path, not this reader.
    const std::unique_ptr<container::RykReader> reader = io::open_reader(path);
    if (tif.empty()) return verify_checksums(*reader);
    return verify_against(path, reader->header, tif);
}

}  // namespace ryk::api
