// The pixel model of the compact coding model, shared by its encoder and
// decoder: neighbourhood, sub-predictors, their mixing by recent local errors,
// the coding context, the per-context bias correction and the adaptive
// probabilities. Both sides run exactly this code on the same decoded pixels,
// so they stay in step. docs/compact-format.md writes every rule down.
//
// Arithmetic: pixel values are int32; predictions are formed in int64 and
// clamped to the int32 range; residuals wrap modulo 2^32 (unsigned), so
// extreme grids never overflow a signed type.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "compact/adaptive_bit.hpp"
#include "compact/fitted_taps.hpp"
#include "compact/initial_probabilities.hpp"
#include "compact/secondary_estimate.hpp"

namespace ryk::compact {

inline constexpr uint32_t kSubPredictors = 5;
inline constexpr uint32_t kActivityContexts = 24;
inline constexpr uint32_t kFractions = 8;  ///< eighths of the mixed prediction
inline constexpr uint32_t kLeans = 9;      ///< classes of the smooth estimate against the prediction
inline constexpr uint32_t kTextures = 27;  ///< sign patterns of three neighbour differences
/// The lean counts only below this activity context: in busier contexts it
/// would only dilute the statistics.
inline constexpr uint32_t kLeanContexts = 10;
inline constexpr uint32_t kFineContexts = kActivityContexts * kFractions * kLeans;
/// From this activity context on, a sign's context includes the signs of W's and N's residuals.
inline constexpr uint32_t kSignNeighbourContexts = 6;
inline constexpr uint32_t kExponentBits = 32;
inline constexpr uint32_t kSpreadContexts = 8;
inline constexpr uint32_t kModelledMantissaBits = 2;
inline constexpr uint32_t kErrorCap = 1u << 24;
inline constexpr int64_t kOffsetCap = int64_t{1} << 27;

/// The pixel model's formats 0 to 8 (block_layout.hpp tells which a block
/// uses): the weighting is format mod 3 (0 weighs the sub-predictors gently by
/// their recent errors, 1 sharply, where they disagree, as on rough terrain
/// seen through NoData; 2 not at all: W + N - NW alone, best where a block is
/// too small for the weights to learn anything); formats 3 to 8 code zero flags
/// and signs with secondary estimation; formats 6 to 8 start their adaptive
/// probabilities from trained values instead of one half.
inline constexpr uint8_t kWeightings = 3;
inline constexpr uint8_t kPlainWeighting = 2;
/// The first format with secondary estimation.
inline constexpr uint8_t kRefinedFormat = 3;
/// The first format with trained initial probabilities.
inline constexpr uint8_t kPrimedFormat = 6;
/// Second contexts of the zero flag (which of W, N, NW and NE missed, times
/// the spread; and the texture times the fraction) and of the sign (the
/// residual signs of W, N, NW and NE).
inline constexpr uint32_t kZeroRefineContexts = 16 * 8;
inline constexpr uint32_t kZeroTextureContexts = 27 * 8;
inline constexpr uint32_t kSignRefineContexts = 81;

struct Prediction {
    int32_t value = 0;     ///< the final prediction (mixed, bias-corrected)
    uint32_t context = 0;  ///< activity context, 0 .. kActivityContexts - 1
    uint32_t bias = 0;     ///< bias-correction context
    uint32_t spread = 0;   ///< how far the sub-predictions disagree, 0 .. kSpreadContexts - 1
    uint32_t sign_context = 0;  ///< context of the sign: the fine context, the signs of W's and N's residuals
    uint32_t fine = 0;     ///< context of the zero flag (and base of the sign's): activity, fraction, lean
    uint32_t zero_refine = 0;  ///< second context of the zero flag, 0 .. kZeroRefineContexts - 1
    uint32_t zero_texture = 0;  ///< third context of the zero flag, 0 .. kZeroTextureContexts - 1
    uint32_t sign_refine = 0;  ///< second context of the sign, 0 .. kSignRefineContexts - 1
    std::array<int64_t, kSubPredictors> sub{};  ///< sub-predictions in eighths
};

/// Minimum, maximum and clamp by value, for values the data decides: the
/// compiler makes conditional moves of them, where std::min and std::max (on
/// references) became branches that the data mispredicts.
template <class T>
constexpr T min_of(T a, T b) {
    return b < a ? b : a;
}
template <class T>
constexpr T max_of(T a, T b) {
    return a < b ? b : a;
}
template <class T>
constexpr T clamp_of(T v, T lo, T hi) {
    return min_of(max_of(v, lo), hi);
}

/// Maps an activity sum to a context: 0 .. 3 as they are, then two contexts
/// per power of two, capped at kActivityContexts - 1.
inline uint32_t activity_context(uint32_t a) {
    // Computed for at least 4 and then selected, without a branch on a.
    const uint32_t at_least_4 = max_of(a, 4u);
    const auto bw = static_cast<uint32_t>(std::bit_width(at_least_4));
    const uint32_t c = min_of(2 * bw - 2 + ((at_least_4 >> (bw - 2)) & 1u), kActivityContexts - 1);
    return a < 4 ? a : c;
}

inline uint32_t sign3(int64_t d) { return static_cast<uint32_t>(d > 0) + static_cast<uint32_t>(d >= 0); }

/// Texture: the signs of N - NW, W - NW and NE - N (13 = all three 0).
inline uint32_t texture(int64_t w, int64_t n, int64_t nw, int64_t ne) {
    return sign3(n - nw) * 9 + sign3(w - nw) * 3 + sign3(ne - n);
}

inline int32_t clamp32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

/// An int64 clamped to the int32 range, in eighths.
inline int64_t clamp_eighths(int64_t v) {
    return std::clamp<int64_t>(v, int64_t{std::numeric_limits<int32_t>::min()} * 8,
                               int64_t{std::numeric_limits<int32_t>::max()} * 8);
}

inline uint32_t abs_diff_capped(int64_t a, int64_t b) {
    const int64_t d = std::abs(a - b);
    return static_cast<uint32_t>(min_of<int64_t>(d, kErrorCap));
}

/// Mixing weights for a scaled error sum k: w[k] = floor(2^28 / (k + 3)) in
/// block format 0, floor(2^31 / (k + 8)^2) in format 1.
struct WeightTable {
    std::array<uint32_t, 1024> w{};
    constexpr explicit WeightTable(uint8_t format) {
        for (uint64_t k = 0; k < 1024; ++k)
            w[k] = static_cast<uint32_t>(format == 0 ? (uint64_t{1} << 28) / (k + 3)
                                                     : (uint64_t{1} << 31) / ((k + 8) * (k + 8)));
    }
};
inline constexpr WeightTable kWeights[kPlainWeighting] = {WeightTable(0), WeightTable(1)};

/// For each pattern 27 EW + 9 EN + 3 ENW + ENE of residual signs (0 .. 2, 1
/// for zero), which neighbours were mispredicted: 1 for W, 2 for N, 4 for NW,
/// 8 for NE.
struct MissedOfSigns {
    std::array<uint8_t, kSignRefineContexts> missed{};
    constexpr MissedOfSigns() {
        for (uint32_t c = 0; c < kSignRefineContexts; ++c)
            missed[c] = static_cast<uint8_t>((c / 27 != 1 ? 1 : 0) | ((c / 9) % 3 != 1 ? 2 : 0) |
                                             ((c / 3) % 3 != 1 ? 4 : 0) | (c % 3 != 1 ? 8 : 0));
    }
};
inline constexpr MissedOfSigns kMissedOfSigns{};

/// The adaptive probabilities of one superblock.
struct Probabilities {
    std::array<AdaptiveBit, 16> nodata{};
    std::array<AdaptiveBit, kFineContexts> zero{};
    std::array<AdaptiveBit, kFineContexts * 9> sign{};
    std::array<std::array<AdaptiveBit, kExponentBits>, kActivityContexts * kSpreadContexts> exponent{};
    std::array<std::array<std::array<AdaptiveBit, 1u << kModelledMantissaBits>, kExponentBits>, kActivityContexts>
        mantissa{};
};

static_assert(kInitialZero.size() == kFineContexts && kInitialSign.size() == kFractions * kLeans * 9 &&
                  kInitialExponent.size() == kActivityContexts * kSpreadContexts * kExponentBits,
              "one initial probability per context");

/// Sets the trained initial probabilities of the primed block formats
/// (initial_probabilities.hpp); every count of updates stays 0.
inline void prime(Probabilities& pr) {
    for (uint32_t c = 0; c < kFineContexts; ++c) pr.zero[c].p0 = initial_p0(kInitialZero[c]);
    // The sign's initial probability depends on the fraction, the lean and the neighbours' signs alone.
    for (uint32_t c = 0; c < kFineContexts * 9; ++c) {
        const uint32_t fine = c / 9;
        pr.sign[c].p0 = initial_p0(kInitialSign[((fine / kLeans) % kFractions * kLeans + fine % kLeans) * 9 + c % 9]);
    }
    for (uint32_t c = 0; c < kActivityContexts * kSpreadContexts; ++c)
        for (uint32_t k = 0; k < kExponentBits; ++k) pr.exponent[c][k].p0 = initial_p0(kInitialExponent[c * kExponentBits + k]);
}

/// The zero flag's secondary estimates: the mean of two, each giving 7/8 of
/// its blend, one by the mispredicted neighbours and the spread, one by the
/// texture and the fraction.
struct ZeroRefiner {
    SecondaryEstimate by_neighbours{kZeroRefineContexts};
    SecondaryEstimate by_texture{kZeroTextureContexts};
    uint32_t refine(uint32_t p0, Prediction const& p) {
        return (by_neighbours.refine(p0, p.zero_refine, 3) + by_texture.refine(p0, p.zero_texture, 3)) >> 1;
    }
    void update(uint32_t bit) {
        by_neighbours.update(bit);
        by_texture.update(bit);
    }
};

/// The sign's secondary estimate, by the neighbours' residual signs, giving
/// half of its blend.
struct SignRefiner {
    SecondaryEstimate by_signs{kSignRefineContexts};
    uint32_t refine(uint32_t p0, Prediction const& p) { return by_signs.refine(p0, p.sign_refine, 1); }
    void update(uint32_t bit) { by_signs.update(bit); }
};

/// The first exponent bit's secondary estimate, by the fraction and the lean
/// of the prediction (where the value lies against the quantization step
/// tells whether the residual is one step or more), giving half of its blend.
struct ExponentRefiner {
    SecondaryEstimate by_fraction_and_lean{kFractions * kLeans};
    uint32_t refine(uint32_t p0, Prediction const& p) {
        return by_fraction_and_lean.refine(p0, p.fine % (kFractions * kLeans), 1);
    }
    void update(uint32_t bit) { by_fraction_and_lean.update(bit); }
};

/// The secondary estimates of a block of a refined format (fresh per block).
struct Refiners {
    ZeroRefiner zero;
    SignRefiner sign;
    ExponentRefiner exponent;  ///< used only where the block refines its first exponent bit
};

/// Per-context bias correction, updated without division: `correction` is
/// added to the mixed prediction; `sum` collects the residuals since the
/// correction last moved, `count` the pixels (halved at 64).
struct BiasState {
    int32_t correction = 0;
    int32_t sum = 0;
    int32_t count = 1;
};

class PixelModel {
public:
    /// A model for a block `width` pixels wide of model format `format` (<
    /// kStridedFormat), with the prediction blended with `taps` where given.
    PixelModel(uint32_t width, uint8_t format, const FittedTaps* taps = nullptr)
        : weights_(format % kWeightings < kPlainWeighting ? kWeights[format % kWeightings].w.data() : nullptr),
          taps_(taps != nullptr ? std::optional<TapPredictor>(*taps) : std::nullopt),
          width_(width),
          prev_(static_cast<std::size_t>(width) + 2),
          cur_(static_cast<std::size_t>(width) + 2) {
        if (format >= kPrimedFormat) prime(*probabilities);
    }

    /// Starts a row: the row just finished becomes the row above.
    void start_row() {
        std::swap(prev_, cur_);
        std::fill(cur_.begin(), cur_.end(), Errors{});
    }

    /// Predicts pixel (x, y) from the decoded pixels of `grid` (row-major,
    /// width_ wide): the rows above y in full and row y left of x.
    [[gnu::always_inline]] Prediction predict(const int32_t* grid, uint32_t x, uint32_t y) const {
        const int32_t* row = grid + static_cast<std::size_t>(y) * width_;
        // Away from the block's edges every neighbour exists: no tests.
        if (y > 1 && x > 1 && x + 1 < width_) {
            const int32_t* up = row - width_;
            const int32_t* up2 = up - width_;
            const bool fitted = taps_.has_value() && y >= kTapRadius && x >= kTapRadius && x + kTapRadius < width_;
            return mix(x, row[x - 1], up[x], up[x - 1], up[x + 1], row[x - 2], up2[x], up2[x + 1],
                       fitted ? taps_->eighths(row, width_, x) : kNoFit);
        }
        const int32_t* up = y > 0 ? row - width_ : nullptr;
        const int32_t* up2 = y > 1 ? up - width_ : nullptr;
        int64_t w, n, nw, ne, ww, nn, nne;
        if (up != nullptr) {
            n = up[x];
            w = x > 0 ? row[x - 1] : n;
            nw = x > 0 ? up[x - 1] : n;
            ne = x + 1 < width_ ? up[x + 1] : n;
            nn = up2 != nullptr ? up2[x] : n;
            nne = up2 != nullptr && x + 1 < width_ ? up2[x + 1] : nn;
        } else {
            w = x > 0 ? row[x - 1] : 0;
            n = nw = ne = nn = nne = w;
        }
        ww = x > 1 ? row[x - 2] : w;
        return mix(x, w, n, nw, ne, ww, nn, nne);
    }

    /// `fitted` of mix() where the fitted taps do not apply.
    static constexpr int64_t kNoFit = std::numeric_limits<int64_t>::min();

    /// The prediction of pixel x of the current row from its neighbours and,
    /// unless kNoFit, the fitted taps' prediction (TapPredictor::eighths).
    [[gnu::always_inline]] Prediction mix(uint32_t x, int64_t w, int64_t n, int64_t nw, int64_t ne, int64_t ww,
                                          int64_t nn, int64_t nne, int64_t fitted = kNoFit) const {
        Prediction p;
        p.sub[0] = clamp_eighths(8 * (w + n - nw));
        p.sub[1] = clamp_eighths(8 * (w + ne - n));
        p.sub[2] = clamp_eighths(8 * (2 * n - nn));
        p.sub[3] = clamp_eighths(8 * (2 * w - ww));
        p.sub[4] = 8 * n;

        const Errors& ew = cur_[x];
        const Errors& en = prev_[x + 1];
        const Errors& enw = prev_[x];
        const Errors& ene = prev_[x + 2];
        // The mix in eighths, rounded to the nearest integer; the fraction
        // tells which way the value leans.
        int64_t lo = p.sub[0], hi = p.sub[0];
        for (uint32_t i = 1; i < kSubPredictors; ++i) {
            lo = min_of(lo, p.sub[i]);
            hi = max_of(hi, p.sub[i]);
        }
        // sub[4] is 8 N, so no sub-prediction lies further than hi - lo from
        // it: within kOffsetCap, the offsets need no clamping.
        int64_t eighths = weights_ == nullptr       ? std::clamp<int64_t>(p.sub[0] - 8 * n, -kOffsetCap, kOffsetCap) + 4
                          : hi - lo <= kOffsetCap ? mixed_eighths<false>(p, n, ew, en, enw, ene)
                                                  : mixed_eighths<true>(p, n, ew, en, enw, ene);
        // Half the mix, half the fitted taps (both relative to 8 N), rounded down.
        if (fitted != kNoFit) eighths = ((eighths - 4 + std::clamp<int64_t>(fitted, -kOffsetCap, kOffsetCap)) >> 1) + 4;
        const int64_t mixed = n + (eighths >> 3);
        const auto fraction = static_cast<uint32_t>(eighths & 7);


        const uint32_t activity = 2 * ew.mixed + 2 * en.mixed + enw.mixed + ene.mixed;
        p.context = activity_context(activity);
        const uint32_t tex = texture(w, n, nw, ne);
        p.zero_texture = tex * kFractions + fraction;
        p.bias = p.context * kTextures + tex;
        p.value = clamp32(mixed + bias_[p.bias].correction);
        const auto spread = static_cast<uint64_t>(hi - lo) >> 3;
        p.spread = std::min<uint32_t>(static_cast<uint32_t>(std::bit_width(spread)), kSpreadContexts - 1);

        // A smooth estimate of the surface in eighths (the mean of W and N,
        // each moved by a gradient averaged over the neighbourhood): where it
        // lies against the prediction tells whether a quantization step is near.
        const int64_t gx4 = (n - nw) + (ne - n) + 2 * (w - ww);
        const int64_t gy4 = (n - nn) + (ne - nne) + 2 * (w - nw);
        const int64_t lean_by = 4 * (w + n) + gx4 + gy4 - 8 * int64_t{p.value};
        // Classes: <= -12, -11 .. -6, -5 .. -3, -2 .. -1, 0, 1 .. 2, 3 .. 5, 6 .. 11, >= 12.
        static constexpr std::array<uint8_t, 25> kLeanOf{0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 3, 3, 4,
                                                         5, 5, 6, 6, 6, 7, 7, 7, 7, 7, 7, 8};
        // Both sides computed, one kept: a select the compiler need not branch on.
        const uint32_t lean_class = kLeanOf[clamp_of<int64_t>(lean_by, -12, 12) + 12];
        const uint32_t lean = p.context < kLeanContexts ? lean_class : 4;
        p.fine = (p.context * kFractions + fraction) * kLeans + lean;
        // Signs follow those of the neighbours' residuals, except on near-flat ground.
        const uint32_t neighbour_signs = ew.sign * 3 + en.sign;
        p.sign_context = p.fine * 9 + (p.context >= kSignNeighbourContexts ? neighbour_signs : 4);
        // A neighbour was mispredicted exactly when its residual's sign is not 1 (zero).
        p.sign_refine = (neighbour_signs * 3 + enw.sign) * 3 + ene.sign;
        p.zero_refine = kMissedOfSigns.missed[p.sign_refine] * kSpreadContexts + p.spread;
        return p;
    }

    /// Records pixel x of the current row once its value is known. `valid`
    /// is false for a NoData pixel, whose value is the prediction itself.
    [[gnu::always_inline]] void update(Prediction const& p, uint32_t x, int32_t value, bool valid) {
        Errors& e = cur_[x + 1];
        for (uint32_t i = 0; i < kSubPredictors; ++i) e.sub[i] = abs_diff_capped(p.sub[i], int64_t{value} * 8);
        e.mixed = abs_diff_capped(p.value, value);
        e.sign = sign3(int64_t{value} - p.value);
        if (!valid) return;
        BiasState& b = bias_[p.bias];
        const int64_t r = clamp_of<int64_t>(int64_t{value} - p.value, -1024, 1024);
        // Written as selects, not branches: the residual's sign is noise.
        int32_t sum = b.sum + static_cast<int32_t>(r);
        int32_t count = b.count + 1;
        const bool halve = count == 64;
        sum = halve ? sum / 2 : sum;  // truncates toward zero
        count = halve ? 32 : count;
        const bool down = sum <= -count;
        const bool up = !down && sum > 0;
        const int32_t step = static_cast<int32_t>(down) - static_cast<int32_t>(up);
        // Moved down, the sum is at most 0; moved up, at least 1 - count; not
        // moved, it lies between the two: one clamp bounds all three cases.
        b.sum = clamp_of(sum + step * count, 1 - count, 0);
        b.count = count;
        b.correction -= step;
        b.correction = std::clamp(b.correction, -4096, 4096);
    }

    /// Context of a NoData flag: the flags of W, N, NW and NE (0 outside the superblock).
    static uint32_t nodata_context(const uint8_t* mask, uint32_t width, uint32_t x, uint32_t y) {
        const uint8_t* row = mask + static_cast<std::size_t>(y) * width;
        uint32_t c = 0;
        if (x > 0) c |= row[x - 1] ? 1u : 0u;
        if (y > 0) {
            const uint8_t* up = row - width;
            c |= up[x] ? 2u : 0u;
            if (x > 0) c |= up[x - 1] ? 4u : 0u;
            if (x + 1 < width) c |= up[x + 1] ? 8u : 0u;
        }
        return c;
    }

    /// Some 50 KiB: on the heap, not on a worker's stack.
    std::unique_ptr<Probabilities> probabilities = std::make_unique<Probabilities>();

private:
    struct Errors {
        std::array<uint32_t, kSubPredictors> sub{};
        uint32_t mixed = 0;
        uint32_t sign = 1;  ///< sign3 of the pixel's residual (1 = zero, also outside the block)
    };

    /// The sub-predictions mixed with weights from their error sums over W,
    /// N, NW and NE, in eighths relative to N, plus 4.
    template <bool kClamp>
    [[gnu::always_inline]] int64_t mixed_eighths(Prediction const& p, int64_t n, Errors const& ew, Errors const& en,
                                                 Errors const& enw, Errors const& ene) const {
        std::array<uint32_t, kSubPredictors> s;
        uint32_t smin = std::numeric_limits<uint32_t>::max();
        for (uint32_t i = 0; i < kSubPredictors; ++i) {
            s[i] = ew.sub[i] + en.sub[i] + enw.sub[i] + ene.sub[i];
            smin = min_of(smin, s[i]);
        }
        const auto bw = static_cast<uint32_t>(std::bit_width(smin));
        const uint32_t shift = bw > 8 ? bw - 5 : 3;
        uint64_t wsum = 0;
        uint64_t acc = 0;
        for (uint32_t i = 0; i < kSubPredictors; ++i) {
            const uint32_t k = std::min<uint32_t>(s[i] >> shift, 1023);
            const uint64_t weight = weights_[k];
            const int64_t offset = p.sub[i] - 8 * n;
            const int64_t d = (kClamp ? std::clamp<int64_t>(offset, -kOffsetCap, kOffsetCap) : offset) + kOffsetCap;
            acc += weight * static_cast<uint64_t>(d);
            wsum += weight;
        }
        return static_cast<int64_t>((acc + wsum / 2) / wsum) - kOffsetCap + 4;
    }

    const uint32_t* weights_;  ///< the block format's mixing weights; none in the plain format
    std::optional<TapPredictor> taps_;  ///< the block's fitted taps, if it has them
    uint32_t width_;
    std::vector<Errors> prev_;  ///< row above, pixel x at index x + 1, zero borders
    std::vector<Errors> cur_;   ///< current row, the same layout
    std::array<BiasState, kActivityContexts * 27> bias_{};
};

}  // namespace ryk::compact
