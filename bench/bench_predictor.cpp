// Throughput of the predictors and the CDF 5/3 wavelet on one 512 x 512
// block of real terrain (the SRTM3 Alps tile), or on a synthetic smooth
// surface when the DEM is absent. Figures are pixels per second
// (items_per_second).
#include <benchmark/benchmark.h>
#include <gdal.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "predictor/predictor.hpp"
#include "transform/cdf53.hpp"

namespace {

// Side of the block and also its row stride, so pixel (x, y) sits at y * 512 + x in the value
// vectors.
constexpr uint32_t kSide = 512;

// RYK_DEM_DIR replaces only the directory; the file name is fixed. Without it the path is built
// from the source tree that was set at compile time.
std::filesystem::path dem_file() {
    if (const char* env = std::getenv("RYK_DEM_DIR")) return std::filesystem::path(env) / "srtm3_alps_n47e009.tif";
    return std::filesystem::path(RYK_SOURCE_DIR) / ".." / "shared" / "data" / "dem" / "srtm3_alps_n47e009.tif";
}

// Fills grid.values with a 512 x 512 window of the first band. The caller must size the vector
// first, because GDAL writes straight into its memory. False means the window could not be had,
// and the values may then be partly written, so the caller has to overwrite them all.
bool read_dem_block(ryk::terrain::IntGrid& grid) {
    const auto path = dem_file();
    if (!std::filesystem::exists(path)) return false;
    // Drivers must be registered before GDALOpen can recognise a format.
    GDALAllRegister();
    // A GDAL dataset handle is a plain void pointer, so GDALClose serves as the deleter and the
    // dataset is closed on each return path below.
    const std::unique_ptr<void, decltype(&GDALClose)> ds(GDALOpen(path.c_str(), GA_ReadOnly), &GDALClose);
    if (!ds) return false;
    GDALRasterBandH band = GDALGetRasterBand(ds.get(), 1);
    // The window starts at (300, 300), so the raster needs at least 512 + 300 = 812 columns and
    // rows; a smaller one is refused before the read.
    if (!band || GDALGetRasterBandXSize(band) < static_cast<int>(kSide) + 300 ||
        GDALGetRasterBandYSize(band) < static_cast<int>(kSide) + 300)
        return false;
    // A rough window: the Alpine ridges south of Lake Constance.
    return GDALRasterIO(band, GF_Read, 300, 300, kSide, kSide, grid.values.data(), kSide, kSide, GDT_Int32, 0, 0) ==
           CE_None;
}

struct TerrainBlock {
    ryk::terrain::IntGrid grid;
    const char* source;
};

// The benchmark block, read once.
const TerrainBlock& terrain() {
    // A function-local static runs its initializer on the first call only. The benchmarks make
    // that call before their timed loops, so neither file access nor surface synthesis enters the
    // figures.
    static const TerrainBlock block = [] {
        TerrainBlock b{{}, "srtm3_alps_n47e009 (300,300)"};
        ryk::terrain::IntGrid& g = b.grid;
        g.width = kSide;
        g.height = kSide;
        g.values.resize(std::size_t{kSide} * kSide);
        // The mask is all zero for both sources, so the predictors see a block without NoData.
        g.nodata_mask.assign(g.values.size(), 0);
        if (!read_dem_block(g)) {
            b.source = "synthetic surface (DEM absent)";
            // Replaces every value, including those a failed read may have left. The fraction is
            // cut off by the cast: at x = 58, y = 0 the sum is about 1500 + 400 + 17.4, stored as
            // 1917.
            for (uint32_t y = 0; y < kSide; ++y)
                for (uint32_t x = 0; x < kSide; ++x)
                    g.values[std::size_t{y} * kSide + x] =
                        static_cast<int32_t>(1500.0 + 400.0 * std::sin(x / 37.0) * std::cos(y / 53.0) + 0.3 * x);
        }
        return b;
    }();
    return block;
}

const ryk::terrain::IntGrid& terrain_block() { return terrain().grid; }

// The predictor type is a template parameter, so each registration below gets its own instance of
// this loop. Only encode is timed; the vectors live outside the loop.
template <class P>
void BM_Encode(benchmark::State& state) {
    const P predictor;
    const auto& grid = terrain_block();
    std::vector<int> residuals, params;
    for (auto _ : state) {
        predictor.encode(ryk::partition::BlockView{&grid, 0, 0, kSide, kSide}, residuals, params);
        benchmark::DoNotOptimize(residuals.data());
    }
    // Widening the iteration count first keeps the product in 64 bits: one pass is 262,144 pixels,
    // and 10,000 passes already exceed 32 bits.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSide * kSide);
    state.SetLabel(terrain().source);
}

// Encodes once outside the timing, then decodes the same residuals and params in each pass. The
// grid is a copy because decode writes through the view, while the block from terrain_block() is
// shared by the other benchmarks and must stay unchanged.
template <class P>
void BM_Decode(benchmark::State& state) {
    const P predictor;
    ryk::terrain::IntGrid grid = terrain_block();
    std::vector<int> residuals, params;
    predictor.encode(ryk::partition::BlockView{&grid, 0, 0, kSide, kSide}, residuals, params);
    ryk::partition::MutableBlockView view{&grid, 0, 0, kSide, kSide};
    for (auto _ : state) {
        predictor.decode(residuals, params, view);
        benchmark::DoNotOptimize(grid.values.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSide * kSide);
    state.SetLabel(terrain().source);
}

using namespace ryk::predictor;
BENCHMARK_TEMPLATE(BM_Encode, GradientPredictor);
BENCHMARK_TEMPLATE(BM_Decode, GradientPredictor);
BENCHMARK_TEMPLATE(BM_Encode, LeftPredictor);
BENCHMARK_TEMPLATE(BM_Decode, LeftPredictor);
BENCHMARK_TEMPLATE(BM_Encode, JpegLsPredictor);
BENCHMARK_TEMPLATE(BM_Decode, JpegLsPredictor);
BENCHMARK_TEMPLATE(BM_Encode, PolynomialPredictor)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Decode, PolynomialPredictor);
BENCHMARK_TEMPLATE(BM_Encode, GapPredictor);
BENCHMARK_TEMPLATE(BM_Decode, GapPredictor);
BENCHMARK_TEMPLATE(BM_Encode, LeastSquaresPredictor);
BENCHMARK_TEMPLATE(BM_Decode, LeastSquaresPredictor);

// forward_2d works in place, so each pass starts from a new copy of the terrain; otherwise the
// second pass would transform coefficients. The copy is part of the measured time.
void BM_WaveletForward(benchmark::State& state) {
    const std::vector<int> original = terrain_block().values;
    std::vector<int> v;
    for (auto _ : state) {
        v = original;
        ryk::transform::CDF53Transform::forward_2d(v, kSide, kSide, 3);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSide * kSide);
    state.SetLabel(terrain().source);
}
BENCHMARK(BM_WaveletForward);

void BM_WaveletInverse(benchmark::State& state) {
    // The coefficients are prepared once, with the same sides and the same last argument as the
    // inverse below; the two calls must agree for the inverse to undo the transform.
    std::vector<int> coefficients = terrain_block().values;
    ryk::transform::CDF53Transform::forward_2d(coefficients, kSide, kSide, 3);
    std::vector<int> v;
    for (auto _ : state) {
        v = coefficients;
        ryk::transform::CDF53Transform::inverse_2d(v, kSide, kSide, 3);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSide * kSide);
    state.SetLabel(terrain().source);
}
BENCHMARK(BM_WaveletInverse);

}  // namespace

BENCHMARK_MAIN();
