// Throughput of quantization, dequantization, inpainting and the GDAL strip
// reader, in megapixels per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <vector>

#include "ryk/io.hpp"
#include "ryk/terrain.hpp"
#include "terrain/quantize_kernel.hpp"

namespace {

// One pass over the square grid is 2048 * 2048 = 4,194,304 pixels, about 4.19 megapixels.
constexpr uint32_t kSide = 2048;

// The seed is fixed, so each call in a run returns the same surface and the benchmarks work on
// equal data. Heights lie around 600 to 1000 with slight noise, so at precision 0.01 the quantized
// values stay near 60,000 to 100,000, far from the 32-bit limits.
std::vector<double> synthetic_surface() {
    std::vector<double> data(size_t{kSide} * kSide);
    std::mt19937_64 rng(1);
    std::normal_distribution<double> noise(0.0, 0.3);
    for (uint32_t row = 0; row < kSide; ++row)
        for (uint32_t col = 0; col < kSide; ++col)
            data[size_t{row} * kSide + col] = 800.0 + 200.0 * std::sin(row * 0.01) * std::cos(col * 0.013) + noise(rng);
    return data;
}

// The counter holds the megapixels of all iterations together, and kIsRate divides them by the
// measured time: ten passes over 4,194,304 pixels in 0.5 s show as about 83.9.
void set_pixel_rate(benchmark::State& state, uint64_t pixels) {
    state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(pixels) * static_cast<double>(state.iterations()) / 1e6,
                                                 benchmark::Counter::kIsRate);
}

void BM_QuantizePixels(benchmark::State& state) {
    const auto data = synthetic_surface();
    ryk::TerrainView view;
    view.data = data.data();
    view.width = kSide;
    view.height = kSide;
    // The surface never comes near -9999, so this case measures the cost of the NoData test and
    // not of masked pixels. The view only points at data, which must outlive it.
    if (state.range(0) != 0) view.nodata = -9999.0;
    for (auto _ : state) benchmark::DoNotOptimize(ryk::terrain::quantize_pixels(view, 0.01));
    set_pixel_rate(state, data.size());
}
BENCHMARK(BM_QuantizePixels)->Arg(0)->Arg(1)->ArgNames({"nodata"})->Unit(benchmark::kMillisecond);

// The kernel alone, into reused buffers (what the strip reader runs).
void BM_QuantizeKernel(benchmark::State& state) {
    const auto data = synthetic_surface();
    std::vector<int32_t> out(data.size());
    std::vector<uint8_t> mask(data.size());
    const ryk::terrain::detail::NodataTest nodata(-9999.0);
    for (auto _ : state) {
        // The kernel takes the reciprocal of the precision, here 100, so a height of 800.12 scales
        // to about 80,012.
        ryk::terrain::detail::quantize_span(data.data(), data.size(), 1.0 / 0.01, nodata, out.data(), mask.data());
        benchmark::DoNotOptimize(out.data());
    }
    set_pixel_rate(state, data.size());
}
BENCHMARK(BM_QuantizeKernel)->Unit(benchmark::kMillisecond);

// The same rule through the C library's round(), for comparison.
void BM_QuantizeWithStdRound(benchmark::State& state) {
    const auto data = synthetic_surface();
    std::vector<int32_t> out(data.size());
    const double reciprocal = 1.0 / 0.01;
    for (auto _ : state) {
        for (size_t i = 0; i < data.size(); ++i) {
            const double q = std::round(data[i] * reciprocal);
            // The range checks come before the cast because converting a double outside the int32
            // range is undefined. NaN and infinities become 0, and finite values too large or too
            // small stick at the limits. The lower limit is written as a subtraction because
            // 2147483648 does not fit an int literal.
            out[i] = std::isnan(q) || std::isinf(q) ? 0
                     : q >= 2147483647.0            ? 2147483647
                     : q <= -2147483648.0           ? -2147483647 - 1
                                                    : static_cast<int32_t>(q);
        }
        benchmark::DoNotOptimize(out.data());
    }
    set_pixel_rate(state, data.size());
}
BENCHMARK(BM_QuantizeWithStdRound)->Unit(benchmark::kMillisecond);

void BM_DequantizeRows(benchmark::State& state) {
    const auto data = synthetic_surface();
    ryk::TerrainView view;
    view.data = data.data();
    view.width = kSide;
    view.height = kSide;
    const auto grid = ryk::terrain::quantize_pixels(view, 0.01);
    // One buffer of 256 rows is reused for each strip. 256 divides 2048, giving exactly 8 strips
    // per pass; with another side the last call could ask for rows beyond the grid.
    std::vector<double> strip(size_t{kSide} * 256);
    for (auto _ : state)
        for (uint32_t row = 0; row < kSide; row += 256) {
            ryk::terrain::dequantize_rows(grid, row, 256, 0.01, -9999.0, strip.data());
            benchmark::DoNotOptimize(strip.data());
        }
    set_pixel_rate(state, data.size());
}
BENCHMARK(BM_DequantizeRows)->Unit(benchmark::kMillisecond);

// A hole of half the grid's area (one disc), filled over ~600 rings.
void BM_InpaintBigHole(benchmark::State& state) {
    ryk::terrain::IntGrid base;
    base.width = kSide;
    base.height = kSide;
    base.values.resize(size_t{kSide} * kSide);
    base.nodata_mask.resize(size_t{kSide} * kSide);
    for (uint32_t row = 0; row < kSide; ++row)
        for (uint32_t col = 0; col < kSide; ++col) {
            const size_t k = size_t{row} * kSide + col;
            // The disc has its centre at (1024, 1024) and radius 817: pi * 817 * 817 is about
            // 2,097,000 pixels, half of 4,194,304. It ends some 207 pixels from the edges, so
            // valid pixels surround it on all sides.
            const double dx = col - 1024.0, dy = row - 1024.0;
            const bool hole = dx * dx + dy * dy < 817.0 * 817.0;
            base.nodata_mask[k] = hole;
            // Valid pixels form a slanted plane from 0 to 4094; hole pixels hold 0 and are told
            // apart by the mask alone.
            base.values[k] = hole ? 0 : static_cast<int32_t>(row + col);
        }
    for (auto _ : state) {
        // inpaint changes the grid it is given, so each pass needs a fresh copy with the hole
        // still open. The timer stops while the copy is made.
        state.PauseTiming();
        auto grid = base;
        state.ResumeTiming();
        ryk::terrain::inpaint(grid);
        benchmark::DoNotOptimize(grid.values.data());
    }
    // The rate counts the whole grid, not just the pixels in the hole.
    set_pixel_rate(state, base.values.size());
}
BENCHMARK(BM_InpaintBigHole)->Unit(benchmark::kMillisecond);

// Times the complete read, from path to quantized grid, in each pass. The file is looked up only
// in the source tree; RYK_DEM_DIR has no effect here.
void BM_ReadGdalQuantized(benchmark::State& state) {
    const auto path = std::filesystem::path(RYK_SOURCE_DIR) / ".." / "shared" / "data" / "dem" / "srtm3_alps_n47e009.tif";
    if (!std::filesystem::exists(path)) {
        state.SkipWithError("srtm3_alps_n47e009.tif not found");
        return;
    }
    // Set inside the loop, since the raster's size is known only after a read; each pass reads the
    // same file, so the last value holds for all.
    uint64_t pixels = 0;
    for (auto _ : state) {
        ryk::io::RasterInfo info;
        const auto grid = ryk::io::read_gdal_quantized(path.string(), 1.0, info);
        pixels = grid.values.size();
        benchmark::DoNotOptimize(grid.values.data());
    }
    set_pixel_rate(state, pixels);
}
BENCHMARK(BM_ReadGdalQuantized)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
