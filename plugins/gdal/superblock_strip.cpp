/*
 * Decodes neighbouring superblocks of one block row into a single grid of quantized values, then
 * converts them row by row to the GDAL type asked for. A decode has to succeed before store or
 * copy_window is called. Both of these write the shared scratch row row_, so one strip cannot
 * serve two such calls at once.
 */
#include "api/blocks.hpp"
#include "superblock_strip.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace ryk::gdal_plugin {

void SuperblockStrip::decode(container::RykReader& reader, int first_col, int last_col, int row, unsigned threads,
                             ryk::ProgressCallback const& progress) {
    precision_ = reader.header.precision;
    // The dataset was opened only when both sides fit in int, so every block
    // origin inside the grid does too; a run's end may not (hence 64 bits).
    const int64_t width = reader.header.width, height = reader.header.height;
    const int64_t x = int64_t{first_col} * kBlockSide, y = int64_t{row} * kBlockSide;
    // The right edge is cut at the raster's: with blocks of 512, columns 1 to 2 of a raster 1300
    // wide give x = 512 and w = 1300 - 512 = 788.
    const int w = static_cast<int>(std::min((int64_t{last_col} + 1) * kBlockSide, width) - x);
    const int h = static_cast<int>(std::min<int64_t>(kBlockSide, height - y));
    // The size stays zero until all buffers have grown, so a failed allocation leaves an empty
    // strip.
    grid_.width = grid_.height = 0;
    grid_.values.assign(std::size_t(w) * std::size_t(h), 0);
    grid_.nodata_mask.assign(grid_.values.size(), 0);
    // Sized here because store and copy_window are noexcept and use it without allocating.
    row_.resize(static_cast<std::size_t>(w));
    grid_.width = static_cast<uint32_t>(w);
    grid_.height = static_cast<uint32_t>(h);
    try {
        ryk::api::detail::decode_blocks(reader, grid_, static_cast<int>(x), static_cast<int>(y), w, h, threads, progress);
    } catch (...) {
        grid_.width = grid_.height = 0;
        throw;
    }
}

void SuperblockStrip::store(std::span<void* const> targets, GDALDataType type,
                            std::optional<double> nodata) noexcept {
    const int size = GDALGetDataTypeSizeBytes(type);
    const std::size_t line = std::size_t{kBlockSide} * static_cast<std::size_t>(size);
    const int w = static_cast<int>(grid_.width), h = static_cast<int>(grid_.height);
    const double fill = nodata.value_or(0.0);
    for (int r = 0; r < kBlockSide; ++r) {
        if (r < h) terrain::dequantize_rows(grid_, static_cast<uint32_t>(r), 1, precision_, nodata, row_.data());
        for (std::size_t k = 0; k < targets.size(); ++k) {
            if (targets[k] == nullptr) continue;
            auto* out = static_cast<GByte*>(targets[k]) + static_cast<std::size_t>(r) * line;
            const int x0 = static_cast<int>(k) * kBlockSide;
            // For w = 788, target 1 starts at x0 = 512 and has 276 valid pixels; the other 236 are
            // filled. Rows below the grid have none.
            const int valid = r < h ? std::clamp(w - x0, 0, kBlockSide) : 0;
            if (valid > 0) GDALCopyWords64(row_.data() + x0, GDT_Float64, sizeof(double), out, type, size, valid);
            // A source stride of 0 repeats the one fill value.
            if (valid < kBlockSide)
                GDALCopyWords64(&fill, GDT_Float64, 0, out + std::size_t(valid) * std::size_t(size), type, size,
                                kBlockSide - valid);
        }
    }
}

void SuperblockStrip::copy_window(int x, int y, int w, int h, GByte* out, GDALDataType type, GSpacing pixel_space,
                                  GSpacing line_space, std::optional<double> nodata) noexcept {
    for (int r = 0; r < h; ++r) {
        // The whole strip row is converted, then w pixels are copied from x, which counts from the
        // strip's left edge.
        terrain::dequantize_rows(grid_, static_cast<uint32_t>(y + r), 1, precision_, nodata, row_.data());
        GDALCopyWords64(row_.data() + x, GDT_Float64, sizeof(double), out + r * line_space, type,
                        static_cast<int>(pixel_space), w);
    }
}

}  // namespace ryk::gdal_plugin
