// Selection + quadtree partition of whole superblocks of real terrain: the
// encoder's hot path. Figures are superblocks per second (items_per_second),
// with one worker thread and with every hardware thread, over all superblocks
// of the SRTM3 Alps tile (9 superblocks) at precision 1 and 0.01.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "analyzer/analyzer.hpp"
#include "coding/coding.hpp"
#include "ryk/io.hpp"
#include "partition/partition.hpp"
#include "predictor/predictor.hpp"

namespace {

// The path is worked out anew on each call; nothing is opened here, so the caller checks that the
// file exists.
std::filesystem::path dem_file() {
    if (const char* env = std::getenv("RYK_DEM_DIR")) return std::filesystem::path(env) / "srtm3_alps_n47e009.tif";
    return std::filesystem::path(RYK_SOURCE_DIR) / ".." / "shared" / "data" / "dem" / "srtm3_alps_n47e009.tif";
}

// Reading, quantizing and building the selector happen once, before the loop, so only the walk
// over the superblocks is timed.
void BM_SelectAndPartition(benchmark::State& state) {
    const auto path = dem_file();
    if (!std::filesystem::exists(path)) {
        state.SkipWithError("srtm3_alps_n47e009.tif not found (set RYK_DEM_DIR)");
        return;
    }
    const double precision = state.range(0) == 0 ? 1.0 : 0.01;
    // hardware_concurrency() may return 0 when the count is unknown; the outer max turns that into
    // one thread.
    const unsigned threads = state.range(1) == 0 ? 1u : std::max(1u, std::thread::hardware_concurrency());
    ryk::io::RasterInfo info;
    // The grid is quantized with the same precision that goes into params, so both must change
    // together.
    const auto grid = ryk::io::read_gdal_quantized(path.string(), precision, info);
    const ryk::predictor::PredictorSet predictors;
    const auto params = ryk::coding::CodingParameters::make(precision, 0, 0, false, threads);
    const ryk::analyzer::PredictorSelector selector(predictors.list(), params);
    // Atomic because the callback may run on several worker threads. It adds up over all passes: 9
    // superblocks in 10 passes give 90, which is why the total is not multiplied by the iterations
    // below.
    std::atomic<int64_t> superblocks{0};
    for (auto _ : state) {
        // The callback keeps no result; it only makes the nodes observable, so that the work is
        // not optimized away, and counts the superblock.
        ryk::coding::for_each_superblock(grid, params, selector,
                                         [&](auto const&, unsigned, unsigned, unsigned, auto& nodes, double,
                                             auto const&, double) {
                                             benchmark::DoNotOptimize(nodes.data());
                                             ++superblocks;
                                         });
    }
    state.SetItemsProcessed(superblocks.load());
    state.SetLabel(std::string("precision ") + (precision == 1.0 ? "1" : "0.01") + ", " +
                   std::to_string(threads) + " thread(s)");
}

}  // namespace

// The pairs are precision and thread choice: {1, 0} is precision 0.01 on one thread. Wall-clock
// time is needed because the main thread's CPU time would miss work done by the workers.
BENCHMARK(BM_SelectAndPartition)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
