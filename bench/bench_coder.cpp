// Residual stream coding speed: values per second for encode and decode of a
// realistic residual block (Laplacian residuals with flat, zero-run areas),
// in both context models, and the speed of the Shannon bit-cost estimate.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "analyzer/analyzer.hpp"
#include "coding/coding.hpp"

namespace {

using namespace ryk::coding;

// Laplacian residuals of scale `scale` on three quarters of the block and a
// flat (all-zero) quarter, as a well-predicted terrain block looks.
std::vector<int> residuals(unsigned w, unsigned h, double scale, bool two_planes) {
    std::mt19937_64 rng(42);
    std::exponential_distribution<double> expo(1.0 / scale);
    const std::size_t n = std::size_t{w} * h;
    std::vector<int> v(two_planes ? 2 * n : n);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::size_t local = i % n;
        const bool flat = (local / w) < h / 4;
        const double magnitude = std::floor(expo(rng) + 0.5);
        v[i] = flat ? 0 : static_cast<int>((rng() & 1) ? magnitude : -magnitude);
    }
    return v;
}

void set_counters(benchmark::State& state, std::size_t values, std::size_t bytes) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values));
    state.counters["bits_per_value"] = 8.0 * static_cast<double>(bytes) / static_cast<double>(values);
}

// Arguments: context model, scale of the residuals.
void BM_EncodeStream(benchmark::State& state) {
    const unsigned w = 256, h = 256;
    const auto params = CodingParameters::make(1.0, static_cast<int32_t>(state.range(0)), 0, false, 1);
    const auto values = residuals(w, h, static_cast<double>(state.range(1)), false);
    BitWriter writer;
    EncodingContext models;
    for (auto _ : state) {
        writer.clear();
        models.reset();
        ArithmeticEncoder encoder(writer);
        encode_stream(values, w, h, params, encoder, models);
        encoder.flush();
        benchmark::DoNotOptimize(writer.bytes.data());
    }
    set_counters(state, values.size(), writer.bytes.size());
}

void BM_DecodeStream(benchmark::State& state) {
    const unsigned w = 256, h = 256;
    const auto params = CodingParameters::make(1.0, static_cast<int32_t>(state.range(0)), 0, false, 1);
    const auto values = residuals(w, h, static_cast<double>(state.range(1)), false);
    BitWriter writer;
    EncodingContext models;
    {
        ArithmeticEncoder encoder(writer);
        encode_stream(values, w, h, params, encoder, models);
        encoder.flush();
    }
    std::vector<int> out(values.size());
    for (auto _ : state) {
        models.reset();
        BitReader reader(writer.bytes);
        ArithmeticDecoder decoder(reader);
        decode_stream(out, w, h, params, decoder, models);
        benchmark::DoNotOptimize(out.data());
    }
    if (out != values) state.SkipWithError("decoded values differ");
    set_counters(state, values.size(), writer.bytes.size());
}

// Arguments: block side, context model (0 = null context).
void BM_EstimateShannonBits(benchmark::State& state) {
    const auto side = static_cast<unsigned>(state.range(0));
    const auto params = CodingParameters::make(1.0, static_cast<int32_t>(state.range(1)), 0, false, 1);
    const auto values = residuals(side, side, 4.0, false);
    for (auto _ : state) {
        double bits = ryk::analyzer::estimate_shannon_bits(values, state.range(1) ? &params : nullptr, side, side,
                                                           nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(bits);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}

BENCHMARK(BM_EncodeStream)->ArgNames({"model", "scale"})->ArgsProduct({{0, 1}, {2, 20}});
BENCHMARK(BM_DecodeStream)->ArgNames({"model", "scale"})->ArgsProduct({{0, 1}, {2, 20}});
BENCHMARK(BM_EstimateShannonBits)->ArgNames({"side", "model"})->ArgsProduct({{64, 512}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
