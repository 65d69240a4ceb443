// NoData inpainting: fills holes ring by ring from the valid pixels around
// them so that predictors see a smooth surface instead of cliffs to 0.
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "ryk/terrain.hpp"
#include "terrain/grid_limits.hpp"

namespace ryk::terrain {
namespace {

constexpr uint8_t kUnreached = 0;
constexpr uint8_t kQueued = 1;
constexpr uint8_t kKnown = 2;

}  // namespace

void inpaint(IntGrid& grid) {
    const uint64_t pixels = static_cast<uint64_t>(grid.width) * grid.height;
    if (!detail::grid_fits(grid.width, grid.height))
        throw std::invalid_argument("inpaint: grid holds 2^32 pixels or more");
    if (grid.values.size() != pixels || grid.nodata_mask.size() != pixels)
        throw std::invalid_argument("inpaint: grid vectors do not match its dimensions");
    if (pixels == 0) return;

    const uint32_t width = grid.width;
    const uint32_t height = grid.height;
    const uint32_t n = static_cast<uint32_t>(pixels);
    const uint8_t* mask = grid.nodata_mask.data();
    int32_t* values = grid.values.data();

    std::vector<uint8_t> state(n);
    uint32_t known = 0;
    for (uint32_t k = 0; k < n; ++k) {
        const bool valid = mask[k] == 0;
        state[k] = valid ? kKnown : kUnreached;
        known += valid;
    }
    if (known == 0 || known == n) return;

    // Each ring is at most about the perimeter of the holes; the lists grow
    // beyond the reservation only for unusually ragged masks, and are reused.
    const uint64_t reserve = std::min<uint64_t>(n, 2 * (static_cast<uint64_t>(width) + height));
    std::vector<uint32_t> ring;
    std::vector<uint32_t> next;
    ring.reserve(reserve);
    next.reserve(reserve);

    // First ring: unreached pixels with a known 4-neighbour, in raster order.
    for (uint32_t row = 0; row < height; ++row) {
        const uint32_t base = row * width;
        for (uint32_t col = 0; col < width; ++col) {
            const uint32_t k = base + col;
            if (state[k] != kUnreached) continue;
            const bool touches = (col > 0 && state[k - 1] == kKnown) ||
                                 (col + 1 < width && state[k + 1] == kKnown) ||
                                 (row > 0 && state[k - width] == kKnown) ||
                                 (row + 1 < height && state[k + width] == kKnown);
            if (touches) {
                state[k] = kQueued;
                ring.push_back(k);
            }
        }
    }

    while (!ring.empty()) {
        // Fill: ring pixels are still queued, so none feeds another of its ring.
        for (const uint32_t k : ring) {
            const uint32_t col = k % width;
            int64_t sum = 0;
            int64_t count = 0;
            if (col > 0 && state[k - 1] == kKnown) sum += values[k - 1], ++count;
            if (col + 1 < width && state[k + 1] == kKnown) sum += values[k + 1], ++count;
            if (k >= width && state[k - width] == kKnown) sum += values[k - width], ++count;
            if (n - k > width && state[k + width] == kKnown) sum += values[k + width], ++count;
            // The mean of int32 values fits int32; division truncates toward zero.
            if (count > 0) values[k] = static_cast<int32_t>(sum / count);
        }
        // Grow: the ring becomes known and its unreached neighbours form the next ring.
        next.clear();
        for (const uint32_t k : ring) {
            state[k] = kKnown;
            const uint32_t col = k % width;
            const auto visit = [&](uint32_t j) {
                if (state[j] == kUnreached) {
                    state[j] = kQueued;
                    next.push_back(j);
                }
            };
            if (col > 0) visit(k - 1);
            if (col + 1 < width) visit(k + 1);
            if (k >= width) visit(k - width);
            if (n - k > width) visit(k + width);
        }
        ring.swap(next);
    }
}

}  // namespace ryk::terrain
