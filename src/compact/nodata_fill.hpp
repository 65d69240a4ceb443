// The row fill of NoData pixels (block formats 14 to 21, and format 22 with
// the row-fill option). While a row is coded, a NoData pixel takes its
// prediction, as in the other formats; once the row's last pixel is known,
// every NoData pixel of the row takes the value of the row's nearest valid
// pixel (the left one of two at the same distance), so that the next rows see
// the terrain's own heights beside the mask instead of predictions run on
// from far away. A row without a valid pixel keeps its predictions.
#pragma once

#include <cstdint>

namespace ryk::compact {

/// Applies the row fill to one row of `width` values whose NoData flags are
/// `mask` (non-zero = NoData).
inline void fill_row_from_nearest(int32_t* row, const uint8_t* mask, uint32_t width) {
    uint32_t x = 0;
    while (x < width) {
        if (mask[x] == 0) {
            ++x;
            continue;
        }
        // A run of NoData pixels [start, end), between valid pixels start - 1
        // and end where those lie inside the row.
        const uint32_t start = x;
        while (x < width && mask[x] != 0) ++x;
        const uint32_t end = x;
        const bool has_left = start > 0, has_right = end < width;
        if (!has_left && !has_right) return;
        for (uint32_t i = start; i < end; ++i) {
            const bool left = has_left && (!has_right || i - (start - 1) <= end - i);
            row[i] = left ? row[start - 1] : row[end];
        }
    }
}

}  // namespace ryk::compact
