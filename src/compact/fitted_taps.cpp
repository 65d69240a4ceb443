#include "compact/fitted_taps.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "compact/compact.hpp"

namespace ryk::compact {
namespace {

// Differences from N are clamped to this in the fit (not in the prediction).
constexpr int64_t kFitClamp = int64_t{1} << 20;

// Superblocks of more than kTrialPixels pixels, coded once, sample a
// quarter of their pixels, on the diagonal lattice x = y mod 4, which meets
// every column and row phase (a lattice of even rows and columns alone fits
// badly on surfaces resampled by a factor of two). Smaller ones, coded in
// several formats anyway, sample every pixel.
constexpr uint32_t kQuarterStep = 4;

// The normal equations have kRows rows: the taps and the pixel itself.
constexpr std::size_t kRows = kTaps + 1;
using Sums = std::array<double, kRows * kRows>;

// The normal equations of the differences from N: the sums of the products
// of every pair of taps and the pixel itself (last). Clamped differences
// make each product exact in a double, and the sums stay exact while they
// are below 2^53, as on any real surface. Samples are added kBatch at a
// time, to the upper triangle (from an even column; the factorisation reads
// no other): each sum is loaded and stored once per batch.
class Equations {
public:
    static constexpr std::size_t kBatch = 4;

    /// The next sample's row, to fill before add().
    std::array<double, kRows>& next() { return batch_[filled_]; }

    void add() {
        ++samples_;
        if (++filled_ == kBatch) add_batch();
    }

    /// Adds the samples still waiting; call before reading sums().
    void finish() {
        if (filled_ > 0) add_batch();
    }

    Sums const& sums() const { return sums_; }
    std::size_t samples() const { return samples_; }

private:
    void add_batch() {
        static_assert(kBatch == 4, "add_batch adds four samples");
        for (std::size_t j = filled_; j < kBatch; ++j) batch_[j].fill(0.0);
        for (std::size_t a = 0; a < kRows; ++a) {
            const double a0 = batch_[0][a], a1 = batch_[1][a], a2 = batch_[2][a], a3 = batch_[3][a];
            double* row = sums_.data() + a * kRows;
            for (std::size_t b = a & ~std::size_t{1}; b < kRows; ++b)
                row[b] += (a0 * batch_[0][b] + a1 * batch_[1][b]) + (a2 * batch_[2][b] + a3 * batch_[3][b]);
        }
        filled_ = 0;
    }

    Sums sums_{};
    std::array<std::array<double, kRows>, kBatch> batch_{};
    std::size_t filled_ = 0;
    std::size_t samples_ = 0;
};

// The offsets of the taps from the pixel in a grid `width` pixels wide.
std::array<std::ptrdiff_t, kTaps> tap_offsets(uint32_t width) {
    std::array<std::ptrdiff_t, kTaps> offset{};
    for (std::size_t t = 0; t < kTaps; ++t)
        offset[t] = kTapAt[t][1] - static_cast<std::ptrdiff_t>(kTapAt[t][0]) * static_cast<std::ptrdiff_t>(width);
    return offset;
}

// Whether the seven bytes from x - 3 to x + 3 of `row` are all 0.
bool seven_zero(const uint8_t* row, uint32_t x) {
    uint32_t left = 0, right = 0;
    std::memcpy(&left, row + x - kTapRadius, 4);
    std::memcpy(&right, row + x, 4);
    return (left | right) == 0;
}

// Calls visit(i) for every pixel i that fit_taps samples: on its lattice,
// with the pixel, N and every tap valid. Nothing where the superblock is too
// small to have taps.
template <class Visit>
void for_each_sample(terrain::IntGrid const& superblock, Visit&& visit) {
    const uint32_t w = superblock.width, h = superblock.height;
    if (w <= 2 * kTapRadius || h <= kTapRadius) return;
    const uint8_t* mask = superblock.nodata_mask.empty() ? nullptr : superblock.nodata_mask.data();
    const uint32_t step = std::size_t{w} * h > kTrialPixels ? kQuarterStep : 1;
    for (uint32_t y = kTapRadius; y < h; ++y) {
        // The pixel's row and the three above it, of which the pixel's
        // footprint (itself, N and the taps) spans x - 3 .. x in the first
        // and x - 3 .. x + 3 in the others.
        const uint8_t* m0 = mask != nullptr ? mask + std::size_t{y} * w : nullptr;
        for (uint32_t x = kTapRadius + (y - kTapRadius) % step; x + kTapRadius < w; x += step) {
            if (m0 != nullptr) {
                uint32_t left = 0;
                std::memcpy(&left, m0 + x - kTapRadius, 4);
                if (left != 0 || !seven_zero(m0 - w, x) || !seven_zero(m0 - 2 * std::size_t{w}, x) ||
                    !seven_zero(m0 - 3 * std::size_t{w}, x))
                    continue;
            }
            visit(std::size_t{y} * w + x);
        }
    }
}

// The differences from N of pixel i's taps and of the pixel itself (last),
// clamped to kFitClamp: each value clamped to within kFitClamp of N (in the
// int32 range, where the values lie) less N, which gives the same
// differences in 32 bits.
void sample_at(const int32_t* values, std::size_t i, uint32_t width, std::array<double, kRows>& d) {
    const int32_t* r0 = values + i;
    const int32_t* r1 = r0 - width;
    const int32_t* r2 = r1 - width;
    const int32_t* r3 = r2 - width;
    const int32_t n = r1[0];
    const auto lo = static_cast<int32_t>(std::max<int64_t>(int64_t{n} - kFitClamp, std::numeric_limits<int32_t>::min()));
    const auto hi = static_cast<int32_t>(std::min<int64_t>(int64_t{n} + kFitClamp, std::numeric_limits<int32_t>::max()));
    auto diff = [&](int32_t v) { return static_cast<double>(std::min(std::max(v, lo), hi) - n); };
    // In the order of kTapAt.
    d[0] = diff(r0[-1]);
    d[1] = diff(r0[-2]);
    d[2] = diff(r0[-3]);
    for (int c = -3; c <= -1; ++c) d[static_cast<std::size_t>(6 + c)] = diff(r1[c]);
    for (int c = 1; c <= 3; ++c) d[static_cast<std::size_t>(5 + c)] = diff(r1[c]);
    for (int c = -3; c <= 3; ++c) d[static_cast<std::size_t>(12 + c)] = diff(r2[c]);
    for (int c = -3; c <= 3; ++c) d[static_cast<std::size_t>(19 + c)] = diff(r3[c]);
    d[kTaps] = diff(r0[0]);
}

// The weights that solve the equations of `samples` samples.
std::optional<FittedTaps> solve(Sums const& sums, std::size_t samples) {
    if (samples < kMinFitPixels) return std::nullopt;
    constexpr std::size_t k = kRows;

    // Cholesky factorisation of the equations with a small ridge, which
    // keeps degenerate surfaces solvable; a surface with no variation at all
    // has no taps.
    std::array<double, kTaps * kTaps> l{};
    double trace = 0;
    for (std::size_t a = 0; a < kTaps; ++a) trace += sums[a * k + a];
    if (!(trace > 0)) return std::nullopt;
    const double ridge = 1e-6 * trace / kTaps;
    for (std::size_t a = 0; a < kTaps; ++a)
        for (std::size_t b = 0; b <= a; ++b) {
            double sum = sums[b * k + a] + (a == b ? ridge : 0.0);
            for (std::size_t j = 0; j < b; ++j) sum -= l[a * kTaps + j] * l[b * kTaps + j];
            if (a == b) {
                if (!(sum > 0)) return std::nullopt;
                l[a * kTaps + a] = std::sqrt(sum);
            } else {
                l[a * kTaps + b] = sum / l[b * kTaps + b];
            }
        }
    std::array<double, kTaps> z{}, weight{};
    for (std::size_t a = 0; a < kTaps; ++a) {
        double sum = sums[a * k + kTaps];
        for (std::size_t j = 0; j < a; ++j) sum -= l[a * kTaps + j] * z[j];
        z[a] = sum / l[a * kTaps + a];
    }
    for (std::size_t a = kTaps; a-- > 0;) {
        double sum = z[a];
        for (std::size_t j = a + 1; j < kTaps; ++j) sum -= l[j * kTaps + a] * weight[j];
        weight[a] = sum / l[a * kTaps + a];
    }
    FittedTaps fitted;
    for (std::size_t t = 0; t < kTaps; ++t) {
        const double scaled = std::ldexp(weight[t], kWeightShift);
        fitted.weight[t] = std::isfinite(scaled) ? static_cast<int16_t>(std::lround(std::clamp(scaled, -32768.0, 32767.0))) : 0;
    }
    return fitted;
}

}  // namespace

std::optional<FittedTaps> fit_taps(terrain::IntGrid const& superblock, const int32_t* values) {
    const uint32_t w = superblock.width;
    Equations equations;
    for_each_sample(superblock, [&](std::size_t i) {
        sample_at(values, i, w, equations.next());
        equations.add();
    });
    equations.finish();
    return solve(equations.sums(), equations.samples());
}

ThresholdFits::ThresholdFits(terrain::IntGrid const& superblock, const int32_t* values, const uint32_t* key,
                             std::vector<uint32_t> thresholds)
    : thresholds_(std::move(thresholds)), sums_(thresholds_.size()), samples_(thresholds_.size(), 0) {
    const uint32_t w = superblock.width;
    const std::array<std::ptrdiff_t, kTaps> offset = tap_offsets(w);
    // The equations of the samples whose largest key lies from threshold
    // j - 1 up to threshold j, in group j: the samples of threshold j are
    // groups 0 to j.
    std::vector<Equations> groups(thresholds_.size());
    for_each_sample(superblock, [&](std::size_t i) {
        uint32_t largest = std::max(key[i], key[i - w]);
        for (std::size_t t = 0; t < kTaps; ++t)
            largest = std::max(largest, key[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + offset[t])]);
        const auto group = static_cast<std::size_t>(
            std::upper_bound(thresholds_.begin(), thresholds_.end(), largest) - thresholds_.begin());
        if (group == thresholds_.size()) return;
        sample_at(values, i, w, groups[group].next());
        groups[group].add();
    });
    Sums sums{};
    std::size_t samples = 0;
    for (std::size_t j = 0; j < groups.size(); ++j) {
        groups[j].finish();
        for (std::size_t e = 0; e < sums.size(); ++e) sums[e] += groups[j].sums()[e];
        samples += groups[j].samples();
        sums_[j] = sums;
        samples_[j] = samples;
    }
    // Every sum of products is at most the larger of its two squares' sums:
    // where the squares' sums of the largest set stay below 2^53, every sum
    // of every set, however its additions are ordered, is exact.
    exact_ = true;
    if (!sums_.empty())
        for (std::size_t a = 0; a < kRows; ++a) exact_ = exact_ && sums_.back()[a * kRows + a] < 0x1p53;
}

std::optional<FittedTaps> ThresholdFits::fit(uint32_t threshold) const {
    const auto j = static_cast<std::size_t>(std::lower_bound(thresholds_.begin(), thresholds_.end(), threshold) -
                                            thresholds_.begin());
    return solve(sums_[j], samples_[j]);
}

void write_taps(FittedTaps const& taps, std::vector<uint8_t>& out) {
    for (const int16_t weight : taps.weight) {
        const auto bits = static_cast<uint16_t>(weight);
        out.push_back(static_cast<uint8_t>(bits & 0xFF));
        out.push_back(static_cast<uint8_t>(bits >> 8));
    }
}

FittedTaps read_taps(const uint8_t* bytes) {
    FittedTaps taps;
    for (std::size_t t = 0; t < kTaps; ++t)
        taps.weight[t] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * t] | (bytes[2 * t + 1] << 8)));
    return taps;
}

}  // namespace ryk::compact
