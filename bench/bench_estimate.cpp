// The symbol counting behind the Shannon bit-cost estimate, on the residuals
// the selector really prices: every 64 x 64 block of the SRTM3 Alps tile
// under Gradient (first order) and under Gradient then Average (second
// order), in both context models. Two ways to count the same symbols: the
// estimate's own branch-light counting ("fast") and the stream coder's walk
// ("walk"). Figures are values per second (items_per_second); "estimate" is
// the whole estimate_shannon_bits call with its entropy sums.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "analyzer/symbol_counts.hpp"
#include "analyzer/analyzer.hpp"
#include "coding/coding.hpp"
#include "ryk/io.hpp"
#include "partition/partition.hpp"
#include "predictor/predictor.hpp"

namespace {

std::filesystem::path dem_file() {
    if (const char* env = std::getenv("RYK_DEM_DIR")) return std::filesystem::path(env) / "srtm3_alps_n47e009.tif";
    return std::filesystem::path(RYK_SOURCE_DIR) / ".." / "shared" / "data" / "dem" / "srtm3_alps_n47e009.tif";
}

constexpr unsigned kSide = 64;

// Residual blocks of the whole tile: first order (Gradient) when `second` is
// false, else the Average second-order residuals of those.
std::vector<std::vector<int>> real_blocks(bool second) {
    std::vector<std::vector<int>> blocks;
    const auto path = dem_file();
    if (!std::filesystem::exists(path)) return blocks;
    ryk::io::RasterInfo info;
    const auto grid = ryk::io::read_gdal_quantized(path.string(), 1.0, info);
    const ryk::predictor::GradientPredictor gradient;
    std::vector<int> r, params;
    for (unsigned y = 0; y + kSide <= grid.height; y += kSide) {
        for (unsigned x = 0; x + kSide <= grid.width; x += kSide) {
            r.clear();
            params.clear();
            gradient.encode({&grid, x, y, kSide, kSide}, r, params);
            if (second) {
                std::vector<int> s(r.size());
                for (unsigned j = 0; j < kSide; ++j)
                    for (unsigned i = 0; i < kSide; ++i) {
                        const std::size_t p = std::size_t{j} * kSide + i;
                        const int left = i ? r[p - 1] : 0, up = j ? r[p - kSide] : 0;
                        s[p] = i && j ? r[p] - left / 2 - up / 2 : r[p] - (i ? left : up);
                    }
                r.swap(s);
            }
            blocks.push_back(r);
        }
    }
    return blocks;
}

// Arguments: 0 fast counting, 1 the coder's walk, 2 the whole estimate;
// context model; second-order residuals.
void BM_CountSymbols(benchmark::State& state) {
    const auto blocks = real_blocks(state.range(2) != 0);
    if (blocks.empty()) {
        state.SkipWithError("srtm3_alps_n47e009.tif not found (set RYK_DEM_DIR)");
        return;
    }
    const bool extended = state.range(1) == 1;
    const auto params = ryk::coding::CodingParameters::make(1.0, extended ? 1 : 0, 0, false, 1);
    for (auto _ : state) {
        for (const auto& b : blocks) {
            if (state.range(0) == 2) {
                benchmark::DoNotOptimize(
                    ryk::analyzer::estimate_shannon_bits(b, &params, kSide, kSide, nullptr, nullptr, nullptr));
                continue;
            }
            ryk::analyzer::detail::SymbolCounts counts;
            if (state.range(0) == 0)
                ryk::analyzer::detail::count_symbols(b.data(), kSide, kSide, extended, false, counts);
            else
                ryk::analyzer::detail::count_symbols_by_walk(b.data(), kSide, kSide, extended, false, counts);
            benchmark::DoNotOptimize(counts.remainder_bits);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * blocks.size() * kSide * kSide));
}

}  // namespace

BENCHMARK(BM_CountSymbols)
    ->ArgNames({"way", "model", "second"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
