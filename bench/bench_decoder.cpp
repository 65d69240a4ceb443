// Decode speed on the largest real DEM (1201 x 1201), encoded once into a
// temporary file: megapixels per second for the whole grid with 1 and 2
// threads in each pipeline, and the time of a 256 x 256 region decode.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "api/blocks.hpp"
#include "ryk/api.hpp"
#include "coding/coding.hpp"
#include "ryk/container.hpp"
#include "ryk/terrain.hpp"

namespace {

std::filesystem::path dem_path() {
    if (const char* env = std::getenv("RYK_DEM_DIR")) return std::filesystem::path(env) / "srtm3_alps_n47e009.tif";
    return std::filesystem::path(RYK_SOURCE_DIR) / ".." / "shared" / "data" / "dem" / "srtm3_alps_n47e009.tif";
}

// One encoded file per pipeline, removed when the process ends.
class EncodedDem {
public:
    explicit EncodedDem(int32_t pipeline) {
        path_ = std::filesystem::temp_directory_path() /
                ("ryk-bench-decoder-" + std::to_string(::getpid()) + "-" + std::to_string(pipeline) + ".ryk");
        ryk::api::EncodeOptions options;
        options.pipeline_id = pipeline;
        options.context_model = 1;
        ryk::api::encode_file(dem_path().string(), path_.string(), options);
    }
    ~EncodedDem() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    EncodedDem(const EncodedDem&) = delete;
    EncodedDem& operator=(const EncodedDem&) = delete;
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

const EncodedDem* encoded(int32_t pipeline) {
    static const std::unique_ptr<EncodedDem> files[2] = {std::make_unique<EncodedDem>(0),
                                                        std::make_unique<EncodedDem>(1)};
    return files[pipeline].get();
}

// Arguments: pipeline, threads, region side (0 = the whole grid). The grid is
// allocated outside the timing, as the decode operation does before decoding.
void BM_Decode(benchmark::State& state) {
    if (!std::filesystem::exists(dem_path())) {
        state.SkipWithError("srtm3_alps_n47e009.tif not found (set RYK_DEM_DIR)");
        return;
    }
    ryk::container::RykReader reader(encoded(static_cast<int32_t>(state.range(0)))->path());
    const unsigned threads = static_cast<unsigned>(state.range(1));
    const uint32_t side = static_cast<uint32_t>(state.range(2));
    const uint32_t w = side ? side : reader.header.width, h = side ? side : reader.header.height;
    const uint32_t x = side ? 700 : 0, y = side ? 300 : 0;  // a region across a superblock corner
    ryk::terrain::IntGrid grid;
    grid.width = w;
    grid.height = h;
    grid.values.assign(std::size_t{w} * h, 0);
    grid.nodata_mask.assign(grid.values.size(), 0);
    uint32_t blocks = 0;
    for (auto _ : state) {
        blocks = ryk::api::detail::decode_blocks(reader, grid, static_cast<int>(x), static_cast<int>(y),
                                                 static_cast<int>(w), static_cast<int>(h), threads);
        benchmark::DoNotOptimize(grid.values.data());
    }
    state.counters["blocks"] = blocks;
    state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(w) * h * 1e-6 * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decode)
    ->ArgNames({"wavelet", "threads", "region"})
    ->Args({0, 1, 0})
    ->Args({0, 2, 0})
    ->Args({1, 1, 0})
    ->Args({1, 2, 0})
    ->Args({0, 1, 256})
    ->Args({1, 1, 256})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// decode_file end to end: decoding plus dequantizing and writing the GeoTIFF.
void BM_DecodeFile(benchmark::State& state) {
    if (!std::filesystem::exists(dem_path())) {
        state.SkipWithError("srtm3_alps_n47e009.tif not found (set RYK_DEM_DIR)");
        return;
    }
    const std::string in = encoded(0)->path();
    const auto out = std::filesystem::temp_directory_path() / ("ryk-bench-decoder-" + std::to_string(::getpid()) + ".tif");
    ryk::api::DecodeOptions options;
    options.num_threads = static_cast<uint32_t>(state.range(0));
    ryk::api::DecodeResult result;
    for (auto _ : state) result = ryk::api::decode_file(in, out.string(), options);
    std::filesystem::remove(out);
    state.counters["Mpx/s"] = benchmark::Counter(
        static_cast<double>(result.width) * result.height * 1e-6 * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeFile)->ArgNames({"threads"})->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
