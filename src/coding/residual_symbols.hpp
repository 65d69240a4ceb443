// The symbolisation of a residual plane, shared by the stream encoder and the
// bit-cost estimator so that both see exactly the same symbols.
//
// A plane is w x h values in row-major order. Zeros gather into runs of 1 to
// 255; a run is emitted when it reaches 255 zeros, just before the next
// nonzero value, or at the plane's last position, so none is ever left open.
// A run belongs to the coding context of its first zero. Each nonzero value
// is emitted with the context of its own position.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace ryk::coding::detail {

inline constexpr uint32_t kMaxZeroRun = 255;

/// Zigzag map: 1 -> 2, -1 -> 1, 2 -> 4, INT32_MIN -> 0xFFFFFFFF. The shift of
/// the unsigned pattern avoids shifting a negative value.
inline uint32_t zigzag(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    return (u << 1) ^ (0u - (u >> 31));
}

/// Inverse of zigzag.
inline int32_t unzigzag(uint32_t u) { return static_cast<int32_t>((u >> 1) ^ (0u - (u & 1u))); }

/// Magnitude class of a nonzero value: the bit length of its zigzag code, 1 to 32.
inline uint32_t magnitude_class(uint32_t zigzagged) { return 32u - static_cast<uint32_t>(std::countl_zero(zigzagged)); }

/// |v| as unsigned, so that INT32_MIN counts as large.
inline uint32_t magnitude(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    return v < 0 ? 0u - u : u;
}

/// Neighbour class of a magnitude: 0 up to 2, 1 up to 8, 2 up to 32, else 3.
inline uint32_t neighbour_class(uint32_t m) {
    return static_cast<uint32_t>(m > 2) + static_cast<uint32_t>(m > 8) + static_cast<uint32_t>(m > 32);
}

/// Coding context of position (x, y) of a plane starting at `plane`, under the
/// extended model: the class of the larger of the left and above magnitudes
/// (a missing neighbour counts as 0; the class is monotonic, so this is the
/// larger of the two classes), offset by `base` (0 or 4).
inline uint32_t extended_context(const int32_t* row, const int32_t* above_row, uint32_t x, uint32_t base) {
    uint32_t m = x > 0 ? magnitude(row[x - 1]) : 0u;
    if (above_row != nullptr) {
        const uint32_t a = magnitude(above_row[x]);
        m = a > m ? a : m;
    }
    return base + neighbour_class(m);
}

/// Walks one plane and calls sink.value(context, v) for each nonzero value and
/// sink.run(context, length) for each zero run, in coding order.
template <bool Extended, typename Sink>
inline void walk_plane(const int32_t* plane, uint32_t width, uint32_t height, uint32_t base, Sink& sink) {
    uint32_t run = 0;
    uint32_t run_context = base;
    for (uint32_t y = 0; y < height; ++y) {
        const int32_t* row = plane + static_cast<std::size_t>(y) * width;
        const int32_t* above_row = y > 0 ? row - width : nullptr;
        const bool last_row = y + 1 == height;
        for (uint32_t x = 0; x < width; ++x) {
            const int32_t v = row[x];
            if (v == 0) {
                if (run == 0) {
                    if constexpr (Extended) run_context = extended_context(row, above_row, x, base);
                }
                ++run;
                if (run == kMaxZeroRun || (last_row && x + 1 == width)) {
                    sink.run(run_context, run);
                    run = 0;
                }
            } else {
                if (run > 0) {
                    sink.run(run_context, run);
                    run = 0;
                }
                if constexpr (Extended)
                    sink.value(extended_context(row, above_row, x, base), v);
                else
                    sink.value(base, v);
            }
        }
    }
}

/// Walks every plane of a block: the first with contexts 0 to 3 (extended) or
/// 0, then, when `two_planes`, the second with contexts 4 to 7 or 4.
template <typename Sink>
inline void walk_planes(const int32_t* values, uint32_t width, uint32_t height, bool extended, bool two_planes,
                        Sink& sink) {
    const std::size_t n = static_cast<std::size_t>(width) * height;
    if (n == 0) return;
    const int planes = two_planes ? 2 : 1;
    for (int p = 0; p < planes; ++p) {
        const int32_t* plane = values + static_cast<std::size_t>(p) * n;
        const uint32_t base = p == 0 ? 0u : 4u;
        if (extended)
            walk_plane<true>(plane, width, height, base, sink);
        else
            walk_plane<false>(plane, width, height, base, sink);
    }
}

}  // namespace ryk::coding::detail
