#include "compact/fitted_taps.hpp"

#include <algorithm>
#include <cmath>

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

}  // namespace

std::optional<FittedTaps> fit_taps(terrain::IntGrid const& superblock, const int32_t* values) {
    const uint32_t w = superblock.width, h = superblock.height;
    if (w <= 2 * kTapRadius || h <= kTapRadius) return std::nullopt;
    const uint8_t* mask = superblock.nodata_mask.empty() ? nullptr : superblock.nodata_mask.data();
    std::array<std::ptrdiff_t, kTaps> offset{};
    for (std::size_t t = 0; t < kTaps; ++t)
        offset[t] = kTapAt[t][1] - static_cast<std::ptrdiff_t>(kTapAt[t][0]) * static_cast<std::ptrdiff_t>(w);

    // The normal equations of the differences from N: the sums of the
    // products of every pair of taps and the pixel itself (last). Clamped
    // differences make each product exact in a double, and the sums stay
    // exact while they are below 2^53, as on any real surface.
    constexpr std::size_t k = kTaps + 1;
    std::array<double, k * k> sums{};
    // Samples are added kBatch at a time, to the upper triangle (from an even
    // column; the factorisation reads no other): each sum is loaded and
    // stored once per batch.
    constexpr std::size_t kBatch = 4;
    static_assert(kBatch == 4, "add_batch adds four samples");
    std::array<std::array<double, k>, kBatch> batch{};
    std::size_t filled = 0;
    auto add_batch = [&] {
        for (std::size_t j = filled; j < kBatch; ++j) batch[j].fill(0.0);
        for (std::size_t a = 0; a < k; ++a) {
            const double a0 = batch[0][a], a1 = batch[1][a], a2 = batch[2][a], a3 = batch[3][a];
            double* row = sums.data() + a * k;
            for (std::size_t b = a & ~std::size_t{1}; b < k; ++b)
                row[b] += (a0 * batch[0][b] + a1 * batch[1][b]) + (a2 * batch[2][b] + a3 * batch[3][b]);
        }
        filled = 0;
    };
    std::size_t samples = 0;
    const uint32_t step = std::size_t{w} * h > kTrialPixels ? kQuarterStep : 1;
    for (uint32_t y = kTapRadius; y < h; ++y)
        for (uint32_t x = kTapRadius + (y - kTapRadius) % step; x + kTapRadius < w; x += step) {
            const std::size_t i = std::size_t{y} * w + x;
            const std::size_t north = i - w;
            if (mask != nullptr) {
                bool valid = mask[i] == 0 && mask[north] == 0;
                for (std::size_t t = 0; t < kTaps && valid; ++t)
                    valid = mask[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + offset[t])] == 0;
                if (!valid) continue;
            }
            const int64_t n = values[north];
            std::array<double, k>& d = batch[filled];
            for (std::size_t t = 0; t < kTaps; ++t)
                d[t] = static_cast<double>(std::clamp<int64_t>(
                    values[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + offset[t])] - n, -kFitClamp, kFitClamp));
            d[kTaps] = static_cast<double>(std::clamp<int64_t>(values[i] - n, -kFitClamp, kFitClamp));
            ++samples;
            if (++filled == kBatch) add_batch();
        }
    if (filled > 0) add_batch();
    if (samples < kMinFitPixels) return std::nullopt;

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
