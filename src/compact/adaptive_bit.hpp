// The adaptive probability of one binary decision of the compact model.
//
// `p0` is the probability that the bit is 0, in units of 2^-16, always in
// [1, 65535]. `seen` counts the updates up to 255. Each update moves p0
// towards the observed bit by a share 2^-shift of the distance, where shift
// grows with the number of updates (2 after none, 3 after 1 or 2, 4 after 3
// to 6, ... up to a limit that depends on the kind of decision): a young
// context learns like a frequency count, an old one like an exponential
// window of about 2^limit decisions.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace ryk::compact {

inline constexpr uint32_t kProbabilityBits = 16;
/// The limits: NoData flags follow the mask's shape quickly; zero flags and
/// signs follow the terrain; the magnitudes' statistics are the steadiest.
inline constexpr uint32_t kNodataShift = 4;
inline constexpr uint32_t kResidualShift = 5;
inline constexpr uint32_t kMagnitudeShift = 7;

/// The update's shift for each limit (up to 8) and count of updates seen:
/// min(limit, bit width of seen + 1, plus 1).
struct ShiftTable {
    std::array<std::array<uint8_t, 256>, 9> shift{};
    constexpr ShiftTable() {
        for (uint32_t limit = 0; limit < 9; ++limit)
            for (uint32_t seen = 0; seen < 256; ++seen) {
                const auto grown = static_cast<uint32_t>(std::bit_width(seen + 1)) + 1;
                shift[limit][seen] = static_cast<uint8_t>(grown < limit ? grown : limit);
            }
    }
};
inline constexpr ShiftTable kShifts{};
static_assert(kNodataShift < 9 && kResidualShift < 9 && kMagnitudeShift < 9, "limits index the shift table");

struct AdaptiveBit {
    uint16_t p0 = 1u << (kProbabilityBits - 1);
    uint8_t seen = 0;

    // Exact integer rule shared by encoder and decoder: p0 stays in [1, 65535]
    // because the step (65536 - p0) >> shift is 0 once p0 reaches 65535 - 2^shift + 1
    // and p0 >> shift is 0 once p0 is below 2^shift.
    void update(uint32_t bit, uint32_t max_shift) {
        const uint32_t shift = kShifts.shift[max_shift][seen];
        seen = static_cast<uint8_t>(seen + (seen < 255 ? 1 : 0));
        // Both moves computed, one kept by a mask: no branch on the bit (a
        // select on it compiles to one, which the bit's noise mispredicts).
        const uint32_t up = p0 + ((65536u - p0) >> shift);
        const uint32_t down = p0 - (p0 >> shift);
        const uint32_t keep_down = 0u - bit;
        p0 = static_cast<uint16_t>(up ^ ((up ^ down) & keep_down));
    }
};

}  // namespace ryk::compact
