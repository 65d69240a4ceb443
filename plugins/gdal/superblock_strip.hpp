// A run of GDAL blocks decoded in one call of the library's decoder. A GDAL
// block of this driver is exactly one 512 x 512 superblock, so block column c
// of block row r is the superblock at (512 c, 512 r); superblocks are coded
// independently, and the decoder spreads the run's superblocks over its workers.
#pragma once

#include <gdal.h>

#include <optional>
#include <span>
#include <vector>

#include "coding/coding.hpp"
#include "ryk/container.hpp"
#include "ryk/terrain.hpp"

namespace ryk::gdal_plugin {

/// Pixels per side of a GDAL block: one superblock.
inline constexpr int kBlockSide = 512;

/// Reusable: each `decode` keeps the buffers of the one before, so a long read
/// does not allocate (and fault in) fresh memory for every run.
class SuperblockStrip {
public:
    /// Decodes block columns first_col .. last_col of block row `row` with
    /// `threads` workers (0 = one per hardware thread), reporting each decoded
    /// superblock to `progress` (may be empty; it may throw to stop the decode).
    /// Throws the library's std::runtime_error for a corrupt file; the strip is
    /// then empty.
    void decode(container::RykReader& reader, int first_col, int last_col, int row, unsigned threads,
                ryk::ProgressCallback const& progress = {});

    /// Copies each block's pixels into targets[col - first_col] (a 512 x 512
    /// buffer of `type`; null = skip that block): value x precision, the NoData
    /// value where the mask says so, and `nodata` (or 0 without one) in the
    /// part of an edge block that lies past the grid.
    /// Throws nothing: every buffer it needs was allocated by `decode`.
    void store(std::span<void* const> targets, GDALDataType type, std::optional<double> nodata) noexcept;

    /// Copies the pixels [x, x + w) x [y, y + h) of the strip (origin at the
    /// first block's corner) into `out` as `type`, pixel_space bytes from one
    /// pixel to the next and line_space from one row to the next. Values as
    /// for `store`; the window must lie inside the grid. Throws nothing.
    void copy_window(int x, int y, int w, int h, GByte* out, GDALDataType type, GSpacing pixel_space,
                     GSpacing line_space, std::optional<double> nodata) noexcept;

private:
    terrain::IntGrid grid_;
    std::vector<double> row_;  ///< one row of the strip, dequantized
    double precision_ = 1.0;
};

}  // namespace ryk::gdal_plugin
