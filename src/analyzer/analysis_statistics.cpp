// Statistics read straight from the quantized grid: valid-pixel statistics,
// lag-1 correlations and decimal digit-plane entropies.
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "analyzer/analysis_steps.hpp"

namespace ryk::analyzer::detail {

// Every other pass trusts these sizes when it indexes the vectors. An empty mask is accepted and
// means that all pixels are valid; the product is taken in size_t so that it doesn't wrap at 32
// bits.
void check_grid(terrain::IntGrid const& grid) {
    const std::size_t n = static_cast<std::size_t>(grid.width) * grid.height;
    if (grid.values.size() != n || (!grid.nodata_mask.empty() && grid.nodata_mask.size() != n))
        throw std::invalid_argument("grid vectors do not match its dimensions");
}

void fill_quantized_stats(terrain::IntGrid const& grid, AnalysisReport& report) {
    const std::size_t n = grid.values.size();
    const int32_t* v = grid.values.data();
    const uint8_t* mask = grid.nodata_mask.empty() ? nullptr : grid.nodata_mask.data();
    // Seeded with the opposite extremes, so the first valid pixel replaces both.
    int32_t lo = std::numeric_limits<int32_t>::max();
    int32_t hi = std::numeric_limits<int32_t>::min();
    double sum = 0.0;
    double sum_sq = 0.0;
    uint64_t nodata = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (mask != nullptr && mask[i] != 0) {
            ++nodata;
            continue;
        }
        // Widened before squaring: an int32 is exact as a double, while its square could overflow
        // an int32.
        const double x = v[i];
        lo = v[i] < lo ? v[i] : lo;
        hi = v[i] > hi ? v[i] : hi;
        sum += x;
        sum_sq += x * x;
    }
    report.nodata_pixels = nodata;
    const uint64_t count = n - nodata;
    // Without valid pixels the quantized statistics keep their initial values; nodata_pixels is
    // already set by then.
    if (count == 0) return;
    const double c = static_cast<double>(count);
    report.quantized.min_val = lo;
    report.quantized.max_val = hi;
    report.quantized.mean = sum / c;
    // Mean of squares minus square of the mean: 2 and 4 give 10 - 9 = 1. Rounding can push a tiny
    // variance below zero, hence the clamp before the square root.
    const double variance = sum_sq / c - report.quantized.mean * report.quantized.mean;
    report.quantized.stddev = variance > 0.0 ? std::sqrt(variance) : 0.0;
}

void fill_correlations(terrain::IntGrid const& grid, AnalysisReport& report) {
    const uint32_t w = grid.width;
    const uint32_t h = grid.height;
    // Each direction needs at least one pair of neighbours, and the divisors below contain w - 1
    // and h - 1.
    if (w <= 1 || h <= 1) return;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    const int32_t* v = grid.values.data();

    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += v[i];
    const double nd = static_cast<double>(n);
    const double m = sum / nd;

    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = v[i] - m;
        s += d * d;
    }
    // A constant grid has no variance to divide by; it is reported as perfectly correlated.
    if (s == 0.0) {
        report.corr_h = report.corr_v = report.corr_d = 1.0;
        return;
    }

    // One pass for the three products; each sum still runs row by row over
    // its own pixel pairs.
    double ph = 0.0, pv = 0.0, pd = 0.0;
    // Stops before the last row, which has nothing below it. The inner loop stops before the last
    // column, so that column's vertical pairs are added after it, and the last row's horizontal
    // pairs after the outer loop.
    for (uint32_t i = 0; i + 1 < h; ++i) {
        const int32_t* row = v + static_cast<std::size_t>(i) * w;
        const int32_t* below = row + w;
        for (uint32_t j = 0; j + 1 < w; ++j) {
            const double d = row[j] - m;
            ph += d * (row[j + 1] - m);
            pv += d * (below[j] - m);
            pd += d * (below[j + 1] - m);
        }
        pv += (row[w - 1] - m) * (below[w - 1] - m);
    }
    const int32_t* last = v + static_cast<std::size_t>(h - 1) * w;
    for (uint32_t j = 0; j + 1 < w; ++j) ph += (last[j] - m) * (last[j + 1] - m);

    const double wd = w;
    const double hd = h;
    // Mean product per pair over the variance s / nd. Rows 0 0 and 2 2 have mean 1 and variance 1:
    // ph = 2 over 2 pairs gives 1, pv = -2 over 2 pairs gives -1.
    report.corr_h = ph / (hd * (wd - 1.0) * s / nd);
    report.corr_v = pv / ((hd - 1.0) * wd * s / nd);
    report.corr_d = pd / ((wd - 1.0) * (hd - 1.0) * s / nd);
}

// One plane per decimal digit of the scale: a scale of 100 matches at p = 2 and gives 3 planes. A
// scale that is no power of ten gives 0, and fill_digit_planes then records nothing.
unsigned digit_plane_count(coding::CodingParameters const& params) {
    if (!params.fractional_precision) return 1;
    // 64 bits wide because the last step of the loop raises it to 10^10.
    int64_t power = 1;
    for (unsigned p = 0; p <= 9; ++p, power *= 10)
        if (params.scale == power) return p + 1;
    return 0;
}

void fill_digit_planes(terrain::IntGrid const& grid, coding::CodingParameters const& params,
                       AnalysisReport& report) {
    const unsigned planes = digit_plane_count(params);
    if (planes == 0) return;
    // A uint32 magnitude has at most ten decimal digits, and a scale of 10^9
    // is the largest power of ten an int32 holds: ten planes at most.
    std::array<std::array<uint64_t, 10>, 10> counts{};
    const std::size_t n = grid.values.size();
    const int32_t* v = grid.values.data();
    const uint8_t* mask = grid.nodata_mask.empty() ? nullptr : grid.nodata_mask.data();
    for (std::size_t i = 0; i < n; ++i) {
        if (mask != nullptr && mask[i] != 0) continue;
        // Negated in uint32 so that the smallest int32 gives 2^31 without overflow.
        uint32_t u = v[i] < 0 ? 0u - static_cast<uint32_t>(v[i]) : static_cast<uint32_t>(v[i]);
        // Plane 0 is the lowest digit, and leading zeros count: with three planes, -1234 adds 4, 3
        // and 2, and 7 adds 7, 0 and 0.
        for (unsigned j = 0; j < planes; ++j) {
            ++counts[j][u % 10];
            u /= 10;
        }
    }
    // Needs nodata_pixels from fill_quantized_stats. If it comes to 0, all counts are 0 too and
    // the division is never reached.
    const double total = static_cast<double>(report.sample_count - report.nodata_pixels);
    report.digit_planes.reserve(planes);
    for (unsigned j = 0; j < planes; ++j) {
        double h = 0.0;
        for (uint64_t c : counts[j]) {
            if (c == 0) continue;
            const double p = static_cast<double>(c) / total;
            // Adds -p log2 p with a single rounding. Two equally frequent digits give 1 bit, ten
            // give about 3.32.
            h = std::fma(-p, std::log2(p), h);
        }
        report.digit_planes.push_back(DigitPlaneEntropy{static_cast<int32_t>(j), h});
    }
}

}  // namespace ryk::analyzer::detail
