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

#include <bit>
#include <cstdint>

namespace ryk::compact {

inline constexpr uint32_t kProbabilityBits = 16;
/// The limits: NoData flags follow the mask's shape quickly; zero flags and
/// signs follow the terrain; the magnitudes' statistics are the steadiest.
inline constexpr uint32_t kNodataShift = 4;
inline constexpr uint32_t kResidualShift = 5;
inline constexpr uint32_t kMagnitudeShift = 7;

struct AdaptiveBit {
    uint16_t p0 = 1u << (kProbabilityBits - 1);
    uint8_t seen = 0;

    // Exact integer rule shared by encoder and decoder: p0 stays in [1, 65535]
    // because the step (65536 - p0) >> shift is 0 once p0 reaches 65535 - 2^shift + 1
    // and p0 >> shift is 0 once p0 is below 2^shift.
    void update(uint32_t bit, uint32_t max_shift) {
        const uint32_t bw = static_cast<uint32_t>(std::bit_width(uint32_t{seen} + 1u));
        const uint32_t shift = bw + 1 < max_shift ? bw + 1 : max_shift;
        seen = static_cast<uint8_t>(seen + (seen < 255 ? 1 : 0));
        // Both moves computed, one kept: no branch on the bit.
        const uint32_t up = p0 + ((65536u - p0) >> shift);
        const uint32_t down = p0 - (p0 >> shift);
        p0 = static_cast<uint16_t>(bit == 0 ? up : down);
    }
};

}  // namespace ryk::compact
