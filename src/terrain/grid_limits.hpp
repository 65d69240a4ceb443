// The size limit of an IntGrid: pixel indices are unsigned 32-bit numbers.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ryk::terrain::detail {

inline constexpr uint64_t kMaxGridPixels = 0xFFFFFFFFull;  // fewer than 2^32 pixels

inline bool grid_fits(uint64_t width, uint64_t height) noexcept {
    return width * height <= kMaxGridPixels;  // both < 2^32, so the product cannot wrap
}

/// Throws std::runtime_error when a width x height raster cannot be a grid.
/// `what` ends the message (e.g. ": " + path), may be empty.
inline void require_grid_size(uint64_t width, uint64_t height, const std::string& what) {
    if (!grid_fits(width, height))
        throw std::runtime_error("Raster too large: " + std::to_string(width) + " x " +
                                 std::to_string(height) +
                                 " pixels (a grid holds fewer than 4294967296 pixels)" + what);
}

}  // namespace ryk::terrain::detail
