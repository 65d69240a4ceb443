// The context model and the symbolisation of residual streams: which symbols
// are coded, with which model, in which order; round trips; and corrupt or
// truncated payloads, which must decode to some values without reading
// outside any buffer.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gdal.h>

#include "analyzer/analyzer.hpp"
#include "coding/coding.hpp"
#include "test_support.hpp"

namespace ryk::coding {
namespace {

// ---------------------------------------------------------------------------
// Symbol traces: a stream is compared with the bytes of an explicit list of
// (model, symbol) codings made with the coder primitives, so that a missing,
// extra or misplaced symbol changes the bytes.

constexpr int kRunModel = 8;
constexpr int kBitModel = 9;

struct Coded {
    int model;  // 0 to 7: magnitude-class model; 8: zero runs; 9: remainder bits
    uint32_t symbol;
};
using Trace = std::vector<Coded>;

Trace run(int context, uint32_t length) { return {{context, 0}, {kRunModel, length - 1}}; }

Trace with_bits(int context, uint32_t magnitude_class, std::vector<uint32_t> const& bits) {
    Trace t{{context, magnitude_class}};
    for (uint32_t b : bits) t.push_back({kBitModel, b});
    return t;
}

// Class and remainder bits of a nonzero value by the zigzag rule.
Trace value(int context, int32_t v) {
    const uint32_t u = (static_cast<uint32_t>(v) << 1) ^ (v < 0 ? 0xFFFFFFFFu : 0u);
    uint32_t c = 0;
    while (c < 32 && (u >> c) != 0) ++c;
    std::vector<uint32_t> bits;
    for (uint32_t b = c - 1; b-- > 0;) bits.push_back((u >> b) & 1u);
    return with_bits(context, c, bits);
}

Trace join(std::initializer_list<Trace> parts) {
    Trace all;
    for (auto const& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Trace repeat(Trace const& t, int times) {
    Trace all;
    for (int i = 0; i < times; ++i) all.insert(all.end(), t.begin(), t.end());
    return all;
}

FrequencyTable& model_of(EncodingContext& models, int model) {
    if (model == kRunModel) return models.zero_run_model;
    if (model == kBitModel) return models.remainder_bit_model;
    return models.magnitude_class_models[static_cast<std::size_t>(model)];
}

std::vector<uint8_t> encode_trace(Trace const& trace) {
    BitWriter writer;
    ArithmeticEncoder encoder(writer);
    EncodingContext models;
    for (auto const& [model, symbol] : trace) {
        FrequencyTable& table = model_of(models, model);
        encoder.encode(table, symbol);
        if (model != kBitModel) table.increment(symbol);
    }
    encoder.flush();
    return writer.bytes;
}

CodingParameters params_of(int context_model, bool two_planes) {
    return CodingParameters::make(two_planes ? 0.5 : 1.0, context_model, 0, false, 1);
}

std::vector<uint8_t> encode_values(std::vector<int> const& values, unsigned w, unsigned h, CodingParameters const& params) {
    BitWriter writer;
    ArithmeticEncoder encoder(writer);
    EncodingContext models;
    encode_stream(values, w, h, params, encoder, models);
    encoder.flush();
    return writer.bytes;
}

// Decodes into a vector pre-filled with `fill`; returns the values and the
// reader's overrun.
std::vector<int> decode_values(std::vector<uint8_t> const& bytes, std::size_t count, unsigned w, unsigned h,
                               CodingParameters const& params, uint64_t* overrun = nullptr, int fill = 0x5EB7) {
    std::vector<int> values(count, fill);
    BitReader reader(bytes);
    ArithmeticDecoder decoder(reader);
    EncodingContext models;
    decode_stream(values, w, h, params, decoder, models);
    if (overrun != nullptr) *overrun = reader.overrun_bits;
    return values;
}

std::vector<int> zeros(std::size_t n) { return std::vector<int>(n, 0); }

struct TraceCase {
    std::string name;
    unsigned width;
    unsigned height;
    int context_model;
    bool two_planes;
    std::vector<int> values;
    Trace expected;
};

class StreamTrace : public ::testing::TestWithParam<TraceCase> {};

TEST_P(StreamTrace, CodesExactlyTheExpectedSymbolsAndDecodesBack) {
    const TraceCase& c = GetParam();
    const CodingParameters params = params_of(c.context_model, c.two_planes);
    const auto bytes = encode_values(c.values, c.width, c.height, params);
    EXPECT_EQ(bytes, encode_trace(c.expected));
    uint64_t overrun = 0;
    EXPECT_EQ(decode_values(bytes, c.values.size(), c.width, c.height, params, &overrun), c.values);
    EXPECT_LE(overrun, 30u);
}

std::vector<int> thousand_zeros_then_nothing() { return zeros(1000); }

std::vector<int> first_run_fills_255() {
    std::vector<int> v(258, 0);
    v[0] = 50;
    v[257] = 1;
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Symbolisation, StreamTrace,
    ::testing::Values(
        // 1000 zeros: runs of 255, 255, 255 and 235.
        TraceCase{"thousand_zeros", 1000, 1, 0, false, thousand_zeros_then_nothing(),
                  join({repeat(run(0, 255), 3), run(0, 235)})},
        // A lone zero at the last position is a run of 1; so is a zero before a value.
        TraceCase{"zero_at_the_end", 2, 1, 0, false, {5, 0}, join({with_bits(0, 4, {0, 1, 0}), run(0, 1)})},
        TraceCase{"zero_before_a_value", 2, 1, 0, false, {0, 7}, join({run(0, 1), with_bits(0, 4, {1, 1, 0})})},
        // Classes and remainder bits spelled out.
        TraceCase{"small_values", 5, 1, 0, false, {-1, 1, -2, 2, 3},
                  join({with_bits(0, 1, {}), with_bits(0, 2, {0}), with_bits(0, 2, {1}), with_bits(0, 3, {0, 0}),
                        with_bits(0, 3, {1, 0})})},
        TraceCase{"extremes", 2, 1, 0, false, {INT_MIN, INT_MAX},
                  join({with_bits(0, 32, std::vector<uint32_t>(31, 1)),
                        with_bits(0, 32, [] {
                            std::vector<uint32_t> b(30, 1);
                            b.push_back(0);
                            return b;
                        }())})},
        // Extended model: neighbour magnitudes 2, 3, 8, 9, 32, 33 give classes
        // 0, 1, 1, 2, 2, 3; signs do not matter.
        TraceCase{"neighbour_classes", 7, 1, 1, false, {-2, 3, -8, 9, -32, 33, 1},
                  join({value(0, -2), value(0, 3), value(1, -8), value(1, 9), value(2, -32), value(2, 33),
                        value(3, 1)})},
        // The larger class of left and above: left 40 and above 0 give context 3.
        TraceCase{"left_and_above", 2, 2, 1, false, {1, 0, 40, 2},
                  join({value(0, 1), run(0, 1), value(0, 40), value(3, 2)})},
        // A run under an above value of 100 keeps context 3 though it continues
        // into positions of context 0.
        TraceCase{"run_context_is_its_first_zero", 2, 3, 1, false, {100, 1, 0, 0, 0, 0},
                  join({value(0, 100), value(3, 1), run(3, 4)})},
        // A run closed at 255 zeros; the next zero starts a run in its own context.
        TraceCase{"run_closed_at_255", 258, 1, 1, false, first_run_fills_255(),
                  join({value(0, 50), run(3, 255), run(0, 1), value(0, 1)})},
        // The simple model (any value but 1) ignores neighbours.
        TraceCase{"simple_ignores_neighbours", 2, 2, 0, false, {100, 0, 0, 5},
                  join({value(0, 100), run(0, 2), value(0, 5)})},
        TraceCase{"model_2_is_simple", 2, 2, 2, false, {100, 0, 0, 5}, join({value(0, 100), run(0, 2), value(0, 5)})},
        // Two planes: each closes its own runs; the second uses contexts 4 to 7
        // (4 in the simple model) and its own neighbours.
        TraceCase{"two_planes_simple", 3, 1, 0, true, {5, 0, 0, 0, 0, 7},
                  join({value(0, 5), run(0, 2), run(4, 2), value(4, 7)})},
        TraceCase{"two_planes_extended", 2, 1, 1, true, {40, 0, 3, 0},
                  join({value(0, 40), run(3, 1), value(4, 3), run(5, 1)})}),
    [](auto const& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Empty blocks, short vectors and corrupt streams

TEST(ResidualStream, EmptyBlockCodesAndReadsNothing) {
    for (bool two_planes : {false, true}) {
        const CodingParameters params = params_of(1, two_planes);
        for (auto [w, h] : {std::pair{0u, 5u}, std::pair{5u, 0u}}) {
            EXPECT_EQ(encode_values({}, w, h, params), (std::vector<uint8_t>{0x40}));
            const std::vector<uint8_t> bytes{0x40};
            uint64_t overrun = 0;
            EXPECT_TRUE(decode_values(bytes, 0, w, h, params, &overrun).empty());
            EXPECT_EQ(overrun, 24u);  // only the decoder's first 32 bits were read
        }
    }
}

TEST(ResidualStream, VectorShorterThanThePlanesIsRejectedBeforeCoding) {
    const CodingParameters two = params_of(0, true);
    BitWriter writer;
    ArithmeticEncoder encoder(writer);
    EncodingContext models;
    EXPECT_THROW(encode_stream(std::vector<int>(7), 2, 2, two, encoder, models), std::invalid_argument);
    EXPECT_TRUE(writer.bytes.empty());

    const std::vector<uint8_t> bytes{0x12, 0x34};
    BitReader reader(bytes);
    ArithmeticDecoder decoder(reader);
    std::vector<int> values(3);
    EXPECT_THROW(decode_stream(values, 2, 2, params_of(0, false), decoder, models), std::invalid_argument);
}

TEST(ResidualStream, CorruptRunLengthIsCutAtThePlanesEnd) {
    // First plane of 5: two values, then a run symbol of 254 (255 zeros) at the
    // third-last position. It must fill only the last three positions, and the
    // second plane must start with the next symbol.
    const Trace trace = join({value(0, -1), value(0, 6), {{0, 0}, {kRunModel, 254}}, value(4, 9), value(4, -3),
                              run(4, 3)});
    const auto bytes = encode_trace(trace);
    const CodingParameters params = params_of(0, true);
    EXPECT_EQ(decode_values(bytes, 10, 5, 1, params), (std::vector<int>{-1, 6, 0, 0, 0, 9, -3, 0, 0, 0}));
}

std::vector<int> random_values(std::mt19937& rng, std::size_t n, int kind) {
    std::vector<int> v(n);
    std::geometric_distribution<int> geo(0.25);
    std::uniform_int_distribution<int> any(INT_MIN, INT_MAX);
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t r = rng() % 100;
        switch (kind) {
            case 0:  // Laplacian-like residuals
                v[i] = (r & 1) ? geo(rng) : -geo(rng);
                break;
            case 1:  // mostly zeros, long runs
                v[i] = r < 95 ? 0 : any(rng) >> (rng() % 32);
                break;
            case 2:  // extremes
                v[i] = r < 30 ? INT_MIN : r < 60 ? INT_MAX : r < 70 ? 0 : any(rng);
                break;
            default:  // alternating flat and busy stretches
                v[i] = ((i / 700) % 2) ? 0 : ((r & 1) ? 1 : -1) * static_cast<int>(r);
        }
    }
    return v;
}

TEST(ResidualStream, RandomVectorsRoundTripInEveryConfiguration) {
    std::mt19937 rng(11);
    const std::pair<unsigned, unsigned> sizes[] = {{1, 1}, {1, 300}, {300, 1}, {3, 2}, {17, 9}, {64, 64}, {130, 70}};
    int blocks = 0;
    for (int context_model : {0, 1}) {
        for (bool two_planes : {false, true}) {
            const CodingParameters params = params_of(context_model, two_planes);
            for (auto [w, h] : sizes) {
                for (int kind = 0; kind < 4; ++kind) {
                    const std::size_t count = std::size_t{w} * h * (two_planes ? 2 : 1);
                    const auto values = random_values(rng, count, kind);
                    const auto bytes = encode_values(values, w, h, params);
                    uint64_t overrun = 0;
                    ASSERT_EQ(decode_values(bytes, count, w, h, params, &overrun), values)
                        << "model " << context_model << " planes " << (two_planes ? 2 : 1) << " size " << w << "x"
                        << h << " kind " << kind;
                    ASSERT_LE(overrun, 30u);
                    ++blocks;
                }
            }
        }
    }
    EXPECT_EQ(blocks, 2 * 2 * 7 * 4);
}

TEST(ResidualStream, GarbageAndTruncatedPayloadsDecodeToSomeValues) {
    std::mt19937 rng(12);
    const CodingParameters params = params_of(1, true);
    const unsigned w = 40, h = 30;
    const std::size_t count = 2 * w * h;
    const auto valid = encode_values(random_values(rng, count, 0), w, h, params);
    for (int trial = 0; trial < 60; ++trial) {
        std::vector<uint8_t> bytes;
        if (trial % 3 == 0) {
            bytes.assign(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(rng() % valid.size()));
        } else if (trial % 3 == 1) {
            bytes = valid;
            for (int flips = 0; flips < 4; ++flips) bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        } else {
            bytes.resize(rng() % 200);
            for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        }
        // Every position is written: the result does not depend on what the
        // vector held before.
        uint64_t overrun = 0;
        const auto values = decode_values(bytes, count, w, h, params, &overrun, 0x5EB7);
        EXPECT_EQ(values, decode_values(bytes, count, w, h, params, nullptr, -77));
        if (trial % 3 == 0 && bytes.size() + 8 < valid.size()) {
            EXPECT_GT(overrun, 0u);
        }
    }
}

// ---------------------------------------------------------------------------
// Pinned streams: a regression guard for the whole bitstream. These bytes
// were checked against an independent bit-at-a-time model of the coding
// rules; if one changes, existing files no longer decode.

// Deterministic residuals independent of the standard library's distributions.
std::vector<int> pinned_values(std::size_t n, uint64_t seed) {
    std::vector<int> v(n);
    uint64_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const uint32_t r = static_cast<uint32_t>(x >> 33);
        const uint32_t kind = r % 16;
        const int magnitude = static_cast<int>((r >> 4) % 1024) >> ((r >> 14) % 11);
        v[i] = kind < 6 ? 0 : ((r >> 20) & 1 ? magnitude : -magnitude);
        if (kind == 15 && (r >> 21) % 8 == 0) v[i] = (r >> 24) & 1 ? INT_MAX : INT_MIN;
    }
    // A flat stretch long enough for runs of 255.
    for (std::size_t i = n / 2; i < n / 2 + n / 5; ++i) v[i] = 0;
    return v;
}

std::string hex(std::vector<uint8_t> const& bytes) {
    std::string s;
    char buf[3];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
    }
    return s;
}

uint64_t fnv1a(std::vector<uint8_t> const& bytes) {
    uint64_t h = 14695981039346656037ull;
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

struct PinnedCase {
    std::string name;
    int context_model;
    bool two_planes;
    std::string small_hex;   // 6 x 5 block
    std::size_t large_size;  // 96 x 80 block
    uint64_t large_fnv1a;
};

class PinnedStream : public ::testing::TestWithParam<PinnedCase> {};

TEST_P(PinnedStream, BytesAreUnchanged) {
    const PinnedCase& c = GetParam();
    const CodingParameters params = params_of(c.context_model, c.two_planes);
    const std::size_t planes = c.two_planes ? 2 : 1;

    const auto small = pinned_values(6 * 5 * planes, 1);
    const auto small_bytes = encode_values(small, 6, 5, params);
    EXPECT_EQ(hex(small_bytes), c.small_hex);
    EXPECT_EQ(decode_values(small_bytes, small.size(), 6, 5, params), small);

    const auto large = pinned_values(96 * 80 * planes, 2);
    const auto large_bytes = encode_values(large, 96, 80, params);
    EXPECT_EQ(large_bytes.size(), c.large_size);
    EXPECT_EQ(fnv1a(large_bytes), c.large_fnv1a);
    EXPECT_EQ(decode_values(large_bytes, large.size(), 96, 80, params), large);
}

INSTANTIATE_TEST_SUITE_P(Regression, PinnedStream,
                         ::testing::Values(PinnedCase{"simple_one_plane", 0, false, "7babab63c7542275b2d17a66d6059f016f47c2ce006b18c0", 4711,
                                                      8417140484116785234ull},
                                           PinnedCase{"simple_two_planes", 0, true,
                                                      "7babab63c7542275b2d17a66d6059f016f48cb743b76adb3b13d0424cac8f5f1865626be4d6315e4c871455401d0",
                                                      9155, 12729831841710466194ull},
                                           PinnedCase{"extended_one_plane", 1, false, "7babad4b8a6bc19354b9520513b07e6163c04e15d81da650",
                                                      4729, 9125904743840056346ull},
                                           PinnedCase{"extended_two_planes", 1, true,
                                                      "7babad4b8a6bc19354b9520513b07e6163c0d198cd05ca7d3352a43913961ce5632b4dd22db43903218727e551f2b0",
                                                      9185, 4512291826380183521ull}),
                         [](auto const& info) { return info.param.name; });

}  // namespace
}  // namespace ryk::coding

// ---------------------------------------------------------------------------
// Real terrain

namespace ryk::coding {
namespace {

// Horizontal differences of a real DEM window: the residual statistics the
// coder meets in practice. The coded size must also track the estimate that
// selects predictors, since both walk the same symbols.
TEST(ResidualStreamRealTerrain, LeftDifferencesRoundTripAndTrackTheEstimate) {
    RYK_REQUIRE_DEM(path, "srtm1_bigtujunga_utm11n.tif");
    GDALAllRegister();
    GDALDatasetH dataset = GDALOpen(path.c_str(), GA_ReadOnly);
    ASSERT_NE(dataset, nullptr);
    const unsigned w = 512, h = 512;
    std::vector<int> grid(std::size_t{w} * h);
    const CPLErr err = GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Read, 100, 50, w, h, grid.data(), w, h,
                                    GDT_Int32, 0, 0);
    GDALClose(dataset);
    ASSERT_EQ(err, CE_None);

    std::vector<int> residuals(2 * grid.size());
    for (std::size_t i = 0; i < grid.size(); ++i) {
        residuals[i] = (i % w == 0) ? grid[i] : grid[i] - grid[i - 1];
        residuals[grid.size() + i] = grid[i] & 3;  // a second plane of fine digits
    }
    for (int context_model : {0, 1}) {
        for (bool two_planes : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "model " << context_model << " planes " << (two_planes ? 2 : 1));
            const CodingParameters params = params_of(context_model, two_planes);
            const std::size_t count = two_planes ? residuals.size() : grid.size();
            const std::vector<int> values(residuals.begin(), residuals.begin() + static_cast<std::ptrdiff_t>(count));
            const auto bytes = encode_values(values, w, h, params);
            uint64_t overrun = 0;
            ASSERT_EQ(decode_values(bytes, count, w, h, params, &overrun), values);
            EXPECT_LE(overrun, 30u);
            const double estimate =
                analyzer::estimate_shannon_bits(values, &params, w, h, nullptr, nullptr, nullptr);
            const double coded = 8.0 * static_cast<double>(bytes.size());
            EXPECT_NEAR(coded / estimate, 1.0, 0.02) << coded << " bits coded, " << estimate << " estimated";
        }
    }
}

}  // namespace
}  // namespace ryk::coding
