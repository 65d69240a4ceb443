// Block format 23, static codes: the fast compact block. Each pixel is
// predicted by the superblock's fitted taps (fitted_taps.hpp; MED near the
// edges and without taps), its residual is tokenised and coded under one of
// 32 static code tables chosen by the magnitudes of the neighbours'
// residuals (static_codes.hpp). With the fraction option, a tapped pixel's
// residual is negated where the taps' exact sum lies above the rounded
// prediction, and the quietest of those tables are split by how far from a
// whole number that sum lies. With the cliff switch, a tapped pixel whose
// context is at least the block's cliff context is predicted by MED: linear
// taps blend across a cliff, MED takes one side. With the flat runs, a pixel
// in a flat spot (its context 0: no gradient, no residual around) starts a
// run of pixels of its value, coded as one number (its end, against where
// the row above stops holding the value) and decoded as a fill, as JPEG-LS's
// run mode does. No model adapts while decoding, so a pixel
// costs a fraction of what the adaptive pixel model costs, for files a
// little larger on rough terrain and much larger on smooth or sparse terrain:
// the encoder weighs both (compact.hpp). A format 23 block without the mask
// option has no NoData pixel; with it, each row's NoData mask comes first, as
// runs whose ends are coded against those of the row above, and NoData pixels
// cost nothing more.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "compact/fitted_taps.hpp"
#include "compact/value_stride.hpp"
#include "ryk/terrain.hpp"

namespace ryk::compact {

inline constexpr uint8_t kStaticFormat = 23;

/// The options byte of format 23: the stride (value_stride.hpp) and the
/// fitted taps, as in format 22, the NoData mask, the fraction contexts,
/// which use the fraction of the taps' prediction, and the cliff switch,
/// which predicts the busiest tapped pixels by MED (both need the taps), and
/// the flat runs, which code a stretch of equal values in a flat spot as its
/// end. The two low bits are reserved.
namespace static_option {
inline constexpr uint8_t kStride = 0x04;
inline constexpr uint8_t kTaps = 0x08;
inline constexpr uint8_t kMask = 0x10;
inline constexpr uint8_t kFraction = 0x20;
inline constexpr uint8_t kCliff = 0x40;
inline constexpr uint8_t kFlatRuns = 0x80;
inline constexpr uint8_t kKnown = kStride | kTaps | kMask | kFraction | kCliff | kFlatRuns;

/// Whether a block may have `options`: known bits only, and the fraction
/// contexts and the cliff switch with the taps.
constexpr bool valid(uint8_t options) {
    return (options & ~kKnown) == 0 && ((options & (kFraction | kCliff)) == 0 || (options & kTaps) != 0);
}
}  // namespace static_option

/// What a format 23 block codes besides the stride and the taps.
struct StaticOptions {
    bool masked = false;   ///< the NoData mask (else the superblock must have no NoData pixel)
    bool fraction = false;  ///< the fraction contexts (with taps only)
    std::optional<uint8_t> cliff;  ///< the cliff switch at this context (valid_cliff_context; with taps only)
    bool flat_runs = false;  ///< the flat runs
};

/// Appends a format 23 block of `superblock`: quotients by `stride` when
/// given (it must be the superblock's), predicted by `taps` when given, with
/// `options`. Returns the number of pixels coded in context 0 (flat spots,
/// where a flat run may start; with the flat runs, the runs' first pixels).
/// With `with_fraction`, taps and without the fraction contexts in `options`,
/// also appends to it the same block with the fraction contexts, from the
/// same pass over the pixels.
std::size_t encode_static_block(terrain::IntGrid const& superblock, std::optional<ValueStride> const& stride,
                                const FittedTaps* taps, StaticOptions const& options, std::vector<uint8_t>& out,
                                std::vector<uint8_t>* with_fraction = nullptr);

/// The cliff context K of option kCliff (the byte after the taps): a tapped
/// pixel whose context (context_of, before any fraction split) is K or more
/// is predicted by MED. K = 0 (every pixel) and K >= 32 (none) are invalid.
constexpr bool valid_cliff_context(uint8_t k) { return k >= 1 && k < 32; }

/// The reference end of a flat run of `value` from pixel x of `row` (row y
/// of a grid `width` wide) within the valid pixels up to `end`: the first
/// column after x where the row above does not hold `value`, or `end`.
inline uint32_t flat_run_reference(const int32_t* row, uint32_t width, uint32_t x, uint32_t y, uint32_t end,
                                   int32_t value) {
    if (y == 0) return end;
    const int32_t* north = row - width;
    uint32_t ref = x + 1;
    while (ref < end && north[ref] == value) ++ref;
    return ref < end ? ref : end;
}

/// The ends of the runs of the NoData mask of the row above, by kind (0
/// valid, 1 NoData), against which the ends of a row's runs are coded. A row
/// is split into maximal runs of one kind, alternating, the first valid (empty
/// when the row starts with NoData); a run's end is the column after its last
/// pixel. Above row 0 lies one valid run ending at the width.
class RunReference {
public:
    explicit RunReference(uint32_t width) : width_(width) { above_[0].push_back(width); }

    /// The reference end of a run of `kind` whose end is at least `least`:
    /// the first end at least `least` of a run of that kind in the row above,
    /// else the width. `least` grows along a row.
    uint32_t reference(uint32_t kind, uint32_t least) {
        std::vector<uint32_t> const& ends = above_[kind];
        std::size_t& i = next_[kind];
        while (i < ends.size() && ends[i] < least) ++i;
        return i < ends.size() ? ends[i] : width_;
    }
    /// Records the end of a run of the current row.
    void add(uint32_t kind, uint32_t end) { current_[kind].push_back(end); }
    /// The current row becomes the row above.
    void next_row() {
        std::swap(above_, current_);
        current_[0].clear();
        current_[1].clear();
        next_ = {0, 0};
    }

private:
    uint32_t width_;
    std::array<std::vector<uint32_t>, 2> above_, current_;
    std::array<std::size_t, 2> next_{0, 0};
};

/// Decodes the first `rows` rows of the format 23 block of `size` bytes at
/// `bytes` into `superblock` (sized). Throws std::runtime_error "Corrupt RYK:
/// ..." as decode_superblock does.
void decode_static_block(const uint8_t* bytes, std::size_t size, terrain::IntGrid& superblock, uint32_t rows);

/// The activity of pixel x, whose context it chooses: 2 (2 |rW| + 2 |rN| +
/// |rNW| + |rNE|) + gradient, from the magnitude `west` of the residual at W
/// and those of the row above in `up` (pixel x at index x + 1; 0 beyond the
/// block's edges and above its first row).
[[gnu::always_inline]] inline uint64_t activity_of(uint64_t west, const uint32_t* up, uint32_t x, uint64_t gradient) {
    return 2 * (2 * west + 2 * uint64_t{up[x + 1]} + up[x] + up[x + 2]) + gradient;
}

/// The weights of the taps in the rows above a pixel, by row (1 to 3 above)
/// and column (-3 to 3).
using TapWindow = std::array<std::array<double, 2 * kTapRadius + 1>, kTapRadius>;

/// above[x] = sum over r, c of window[r][c] * rows[r][x + c - 3], for x in
/// [x0, x1) (x0 >= 3, x1 + 3 <= the rows' width), exactly: rows of int32
/// values and the weights of StaticPredictor (int16, -N's the sum of 23 of
/// them) keep every product and partial sum an integer below 2^53.
void weigh_rows_above(TapWindow const& window, std::array<const double*, kTapRadius> const& rows, uint32_t x0,
                      uint32_t x1, double* above);

// WebAssembly with SIMD: integer sums where they are sure to be exact.
#if defined(__wasm_simd128__) && !defined(RYK_PORTABLE_ONLY)
#define RYK_TAP_SUMS_WASM 1
/// weigh_rows_above from the rows' int32 values, when the sums can be
/// computed exactly in wrapping 32-bit integers (from the weights and the
/// range of the values read); false, with `above` untouched, when not.
bool weigh_rows_above_wrapping(TapWindow const& window, std::array<const int32_t*, kTapRadius> const& rows,
                               uint32_t x0, uint32_t x1, double* above);
#else
#define RYK_TAP_SUMS_WASM 0
#endif

/// The prediction of format 23: fitted taps where all of them lie inside the
/// block, MED elsewhere. The taps' part from the rows above is computed for a
/// whole row at once (row_above), leaving three products per pixel.
class StaticPredictor {
public:
    explicit StaticPredictor(const FittedTaps* taps, uint32_t width) : fitted_(taps != nullptr), width_(width) {
        if (taps == nullptr) return;
        for (std::size_t t = 0; t < kTaps; ++t) {
            weight_[t] = taps->weight[t];
            total_ += taps->weight[t];
        }
        // N is the window's centre of the row above: its weight, -total_, makes
        // each tap a difference from N.
        window_[0][kTapRadius] = static_cast<double>(-total_);
        for (std::size_t t = kTapRadius; t < kTaps; ++t)
            window_[kTapAt[t][0] - 1][kTapAt[t][1] + static_cast<int>(kTapRadius)] = static_cast<double>(weight_[t]);
        above_.assign(width, 0);
        for (auto& ring : rows_) ring.assign(width, 0);
    }

    uint32_t width() const { return width_; }

    /// Whether pixel x of row y is predicted by the taps.
    bool tapped(uint32_t x, uint32_t y) const {
        return fitted_ && y >= kTapRadius && x >= kTapRadius && x + kTapRadius < width_;
    }
    /// The first and last + 1 columns the taps predict (an empty range
    /// without taps or in a narrow block).
    uint32_t first_tapped() const { return kTapRadius; }
    uint32_t end_tapped() const { return fitted_ && width_ > 2 * kTapRadius ? width_ - kTapRadius : kTapRadius; }

    /// Prepares row y (y >= kTapRadius) of `values`, a row-major grid of the
    /// block's width: the sum of the weights times the taps of the rows above,
    /// minus the sum of the weights times N, for each tapped column. Rows are
    /// prepared top to bottom (any row may come first: rows not yet seen are
    /// read then).
    void row_above(const int32_t* values, uint32_t y) {
        if (!fitted_ || y < kTapRadius || end_tapped() <= first_tapped()) return;
#if RYK_TAP_SUMS_WASM
        const std::array<const int32_t*, kTapRadius> ints{values + std::size_t{y - 1} * width_,
                                                          values + std::size_t{y - 2} * width_,
                                                          values + std::size_t{y - 3} * width_};
        if (weigh_rows_above_wrapping(window_, ints, first_tapped(), end_tapped(), above_.data())) return;
#endif
        // The three rows above as doubles, each converted once: a row serves
        // three rows below it, seven taps in each.
        std::array<const double*, kTapRadius> rows{};
        for (uint32_t r = 1; r <= kTapRadius; ++r) {
            const uint32_t source = y - r;
            std::vector<double>& ring = rows_[source % kTapRadius];
            if (ring_row_[source % kTapRadius] != source) {
                const int32_t* from = values + std::size_t{source} * width_;
                for (uint32_t x = 0; x < width_; ++x) ring[x] = from[x];
                ring_row_[source % kTapRadius] = source;
            }
            rows[r - 1] = ring.data();
        }
        weigh_rows_above(window_, rows, first_tapped(), end_tapped(), above_.data());
    }

    /// The taps' prediction of pixel x of `row` (tapped), modulo 2^32:
    /// N + floor((sum(weight * (tap - N)) + 2^11) / 2^12).
    [[gnu::always_inline]] uint32_t tap(const int32_t* row, uint32_t x) const {
        return tap(row, x, row[x - 1], row[x - 2], row[x - 3]);
    }
    /// The same with the three pixels left of x given (a decoder keeps them in registers).
    [[gnu::always_inline]] uint32_t tap(const int32_t* row, uint32_t x, int64_t w1, int64_t w2, int64_t w3) const {
        return rounded_tap(row, x, w1, w2, w3).prediction;
    }

    /// The taps' prediction and the low kWeightShift bits of the taps' sum
    /// plus one half, sum(weight * (tap - N)) + 2^11: the fraction the
    /// rounding dropped, 2^11 when the sum is a whole number of units.
    struct Rounded {
        uint32_t prediction;
        uint32_t rounded;
    };
    [[gnu::always_inline]] Rounded rounded_tap(const int32_t* row, uint32_t x) const {
        return rounded_tap(row, x, row[x - 1], row[x - 2], row[x - 3]);
    }
    [[gnu::always_inline]] Rounded rounded_tap(const int32_t* row, uint32_t x, int64_t w1, int64_t w2,
                                               int64_t w3) const {
        const int64_t acc = static_cast<int64_t>(above_[x]) + weight_[0] * w1 + weight_[1] * w2 + weight_[2] * w3;
        const int64_t north = row[static_cast<std::ptrdiff_t>(x) - static_cast<std::ptrdiff_t>(width_)];
        const int64_t half_up = acc + (int64_t{1} << (kWeightShift - 1));
        return {static_cast<uint32_t>(north + (half_up >> kWeightShift)),
                static_cast<uint32_t>(half_up) & ((1u << kWeightShift) - 1)};
    }

    /// |W - NW| + |N - NW| + |NE - N| of pixel x of `row` (row y), with the
    /// neighbours of the compact model at the edges.
    [[gnu::always_inline]] uint64_t gradient(const int32_t* row, uint32_t x, uint32_t y) const {
        if (y == 0) return 0;  // N, NW and NE are all W
        const int32_t* up = row - width_;
        const int64_t n = up[x];
        const int64_t w = x > 0 ? row[x - 1] : n;
        const int64_t nw = x > 0 ? up[x - 1] : n;
        const int64_t ne = x + 1 < width_ ? up[x + 1] : n;
        return static_cast<uint64_t>(distance(w, nw) + distance(n, nw) + distance(ne, n));
    }

    /// MED of pixel x of `row` (row y of its grid): W + N - NW clamped to
    /// the range of W and N, with the neighbours of the compact model at the edges.
    [[gnu::always_inline]] uint32_t med(const int32_t* row, uint32_t x, uint32_t y) const {
        if (y == 0) return x > 0 ? static_cast<uint32_t>(row[x - 1]) : 0u;
        const int32_t* up = row - width_;
        const int32_t n = up[x];
        if (x == 0) return static_cast<uint32_t>(n);
        const int32_t w = row[x - 1], nw = up[x - 1];
        const int32_t lo = w < n ? w : n, hi = w < n ? n : w;
        if (nw >= hi) return static_cast<uint32_t>(lo);
        if (nw <= lo) return static_cast<uint32_t>(hi);
        return static_cast<uint32_t>(w) + static_cast<uint32_t>(n) - static_cast<uint32_t>(nw);
    }

    static int64_t distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

private:
    bool fitted_;
    uint32_t width_;
    std::array<int64_t, kTaps> weight_{};
    int64_t total_ = 0;
    TapWindow window_{};  ///< the weights of the rows above
    std::array<std::vector<double>, kTapRadius> rows_;  ///< rows y - 1 .. y - 3 as doubles, row r at r mod 3
    std::array<uint32_t, kTapRadius> ring_row_{~0u, ~0u, ~0u};  ///< the row each holds
    std::vector<double> above_;
};

}  // namespace ryk::compact
