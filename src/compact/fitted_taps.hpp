// A linear predictor fitted to one superblock by least squares. Blocks of
// formats 12, 13, 20 and 21, and of format 22 with the taps option, carry its
// weights after the format byte (and the options byte, and the stride): the
// decoder blends what it predicts half and half with the mix of the
// pixel model, wherever all of its taps lie inside the superblock. Rough
// terrain and lidar surfaces hold correlations up to a few pixels away that
// the mix of five short predictors cannot see.
//
// The taps are the 23 causal neighbours within 3 pixels: the pixel at (x + c,
// y - r) for r = 0 and c = -1, -2, -3, then for r = 1, 2, 3 and c = -3 .. 3
// (leaving out N itself, r = 1 and c = 0). Each weighs its neighbour's
// difference from N, so the weights need not sum to one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ryk/terrain.hpp"

namespace ryk::compact {

inline constexpr uint32_t kTapRadius = 3;
inline constexpr uint32_t kTaps = 23;
/// Weights are int16 in units of 2^-kWeightShift.
inline constexpr uint32_t kWeightShift = 12;
/// Bytes of the weights in a block: each int16 little-endian, in tap order.
inline constexpr std::size_t kTapBytes = 2 * kTaps;

/// (r, c) of each tap, in the order of the weights: the pixel at (x + c, y - r).
inline constexpr std::array<std::array<int, 2>, kTaps> kTapAt = [] {
    std::array<std::array<int, 2>, kTaps> at{};
    std::size_t t = 0;
    for (int c = -1; c >= -3; --c) at[t++] = {0, c};
    for (int r = 1; r <= 3; ++r)
        for (int c = -3; c <= 3; ++c)
            if (r != 1 || c != 0) at[t++] = {r, c};
    return at;
}();

struct FittedTaps {
    std::array<int16_t, kTaps> weight{};
};

/// The taps' weights as the pixel model applies them.
class TapPredictor {
public:
    explicit TapPredictor(FittedTaps const& taps) {
        for (std::size_t t = 0; t < kTaps; ++t) {
            weight_[t] = taps.weight[t];
            total_ += taps.weight[t];
        }
    }

    /// The fitted prediction of pixel x of `row` (a row `width` pixels wide
    /// of a row-major grid, at least kTapRadius rows below its top), relative
    /// to N and in eighths: floor((8 * sum(weight * (tap - N)) + 2^(kWeightShift - 1)) /
    /// 2^kWeightShift). Computed as sum(weight * tap) - N * sum(weight) in
    /// int64, which cannot overflow. The caller keeps x - kTapRadius and x +
    /// kTapRadius inside the row.
    [[gnu::always_inline]] int64_t eighths(const int32_t* row, std::size_t width, uint32_t x) const {
        // Constant offsets from the pixel and from the three pixels above it.
        const int32_t* r0 = row + x;
        const int32_t* r1 = r0 - width;
        const int32_t* r2 = r1 - width;
        const int32_t* r3 = r2 - width;
        const int64_t* c = weight_.data();
        const int64_t acc = c[0] * r0[-1] + c[1] * r0[-2] + c[2] * r0[-3] +                           //
                            c[3] * r1[-3] + c[4] * r1[-2] + c[5] * r1[-1] +                            //
                            c[6] * r1[1] + c[7] * r1[2] + c[8] * r1[3] +                               //
                            c[9] * r2[-3] + c[10] * r2[-2] + c[11] * r2[-1] + c[12] * r2[0] +          //
                            c[13] * r2[1] + c[14] * r2[2] + c[15] * r2[3] +                            //
                            c[16] * r3[-3] + c[17] * r3[-2] + c[18] * r3[-1] + c[19] * r3[0] +         //
                            c[20] * r3[1] + c[21] * r3[2] + c[22] * r3[3] - total_ * r1[0];
        return (acc * 8 + (int64_t{1} << (kWeightShift - 1))) >> kWeightShift;
    }

private:
    std::array<int64_t, kTaps> weight_{};
    int64_t total_ = 0;
};

/// Weights fitted to the valid pixels of `superblock` whose taps and N are
/// all valid, predicting `values` (the superblock's values, or the quotients
/// of a strided block). Nothing when fewer than kMinFitPixels pixels qualify
/// or their differences from N are all zero.
std::optional<FittedTaps> fit_taps(terrain::IntGrid const& superblock, const int32_t* values);

/// Fewer pixels than this fit the weights too loosely to be worth their bytes.
inline constexpr std::size_t kMinFitPixels = 4096;

/// fit_taps of a superblock with the pixels of a large `key` masked out, for
/// several thresholds at the cost of about one fit: the fit for threshold t
/// is fit_taps of the superblock with every pixel whose key is t or more
/// marked NoData. The normal equations are summed once, in groups by the
/// threshold from which each sample drops out; a threshold's equations are
/// the sum of the groups it keeps. The sums are of whole numbers, so they
/// come out the same as fit_taps's, bit for bit, wherever they are exact in
/// doubles: exact() tells.
class ThresholdFits {
public:
    /// `key` has one value per pixel of `superblock`; `thresholds` ascend.
    ThresholdFits(terrain::IntGrid const& superblock, const int32_t* values, const uint32_t* key,
                  std::vector<uint32_t> thresholds);

    /// Whether every sum is exact, so that fit() equals fit_taps.
    bool exact() const { return exact_; }

    /// The fit for `threshold`, one of the thresholds given.
    std::optional<FittedTaps> fit(uint32_t threshold) const;

private:
    std::vector<uint32_t> thresholds_;
    std::vector<std::array<double, (kTaps + 1) * (kTaps + 1)>> sums_;  ///< the equations of each threshold
    std::vector<std::size_t> samples_;
    bool exact_ = false;
};

/// Appends the weights' kTapBytes bytes.
void write_taps(FittedTaps const& taps, std::vector<uint8_t>& out);

/// Reads the kTapBytes bytes at `bytes`; every value is a valid weight.
FittedTaps read_taps(const uint8_t* bytes);

}  // namespace ryk::compact
