// Secondary estimation of a binary decision's probability: the adaptive
// probability of the decision's own context is looked up again in a small
// table of a second context (what the first one does not see), interpolated
// between the two nearest of 33 points on the logistic scale, and the coded
// probability is a blend of the two. The tables learn which primary
// probabilities are too sure or too timid in each second context.
//
// Everything is integer and table-driven, so every implementation computes
// the same probabilities; docs/compact-format.md writes the rules down.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ryk::compact {

/// The logistic function at d / 256 (d in [-2047, 2047]), as a probability
/// in units of 2^-12, interpolated linearly between 33 fixed points.
constexpr int32_t squash(int32_t d) {
    constexpr std::array<int32_t, 33> kPoints{1,    2,    3,    6,    10,   16,   27,   45,   73,   120,  194,
                                              310,  488,  747,  1101, 1546, 2047, 2549, 2994, 3348, 3607, 3785,
                                              3901, 3975, 4022, 4050, 4068, 4079, 4085, 4089, 4092, 4093, 4094};
    d = std::clamp(d, -2047, 2047);
    const int32_t w = d & 127;
    const int32_t i = (d >> 7) + 16;
    return (kPoints[static_cast<std::size_t>(i)] * (128 - w) + kPoints[static_cast<std::size_t>(i) + 1] * w + 64) >> 7;
}

/// The inverse of squash on 12-bit probabilities: the smallest d whose squash
/// reaches p, 2047 above the largest.
struct StretchTable {
    std::array<int16_t, 4096> s{};
    constexpr StretchTable() {
        int32_t next = 0;
        for (int32_t d = -2047; d <= 2047; ++d) {
            const int32_t v = squash(d);
            for (int32_t p = next; p <= v; ++p) s[static_cast<std::size_t>(p)] = static_cast<int16_t>(d);
            next = std::max(next, v + 1);
        }
        for (int32_t p = next; p < 4096; ++p) s[static_cast<std::size_t>(p)] = 2047;
    }
};
inline constexpr StretchTable kStretch{};

/// One table of 33 probabilities (of a 0, in units of 2^-16) per second
/// context. `refine` gives the blended probability to code with and
/// remembers the point nearest to where it looked; `update` then moves that
/// point towards the coded bit.
class SecondaryEstimate {
public:
    static constexpr uint32_t kPoints = 33;
    static constexpr uint32_t kRateShift = 4;

    explicit SecondaryEstimate(uint32_t contexts) : table_(std::size_t{contexts} * kPoints) {
        for (std::size_t c = 0; c < contexts; ++c)
            std::copy(kInitial.begin(), kInitial.end(), table_.begin() + static_cast<std::ptrdiff_t>(c * kPoints));
    }

    /// The probability of a 0 (units of 2^-16, in [32, 65504]) for a primary
    /// probability `p0` in the second context `context`: (p0 + (2^b - 1) r) /
    /// 2^b for `weight_shift` b, r the table's estimate interpolated between
    /// the two points around stretch(p0).
    uint32_t refine(uint32_t p0, uint32_t context, uint32_t weight_shift) {
        const auto s = static_cast<uint32_t>(kStretch.s[p0 >> 4] + 2048);  // 1 .. 4095
        const std::size_t at = std::size_t{context} * kPoints + (s >> 7);
        const uint32_t u = s & 127;
        nearest_ = at + (u >> 6);
        const uint32_t r = (uint32_t{table_[at]} * (128 - u) + uint32_t{table_[at + 1]} * u) >> 7;
        const uint32_t blend = (p0 + r * ((1u << weight_shift) - 1)) >> weight_shift;
        return std::clamp<uint32_t>(blend, 32, 65504);
    }

    /// Moves the nearest point a 2^-4 share of the way to 65535 (a 0) or 0 (a
    /// 1); `>>` on the signed difference rounds down, so points stay in [0, 65535].
    void update(uint32_t bit) {
        const auto target = static_cast<int32_t>((bit - 1u) & 65535u);  // 65535 for a 0, 0 for a 1, without a branch
        uint16_t& point = table_[nearest_];
        point = static_cast<uint16_t>(point + ((target - point) >> kRateShift));
    }

private:
    /// Every table starts as the identity: point j at squash((j - 16) * 128), in units of 2^-16.
    static constexpr std::array<uint16_t, kPoints> kInitial = [] {
        std::array<uint16_t, kPoints> points{};
        for (uint32_t j = 0; j < kPoints; ++j)
            points[j] = static_cast<uint16_t>(squash((static_cast<int32_t>(j) - 16) * 128) * 16);
        return points;
    }();

    std::vector<uint16_t> table_;
    std::size_t nearest_ = 0;
};

}  // namespace ryk::compact
