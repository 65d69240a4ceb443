// Pins the residual stream decoder bit for bit. Many streams (random and
// terrain residuals, both context models, one and two planes, long zero runs,
// extreme values) and many corrupt payloads are decoded; the decoded values,
// the coder's final interval and the reader's final state (bytes loaded, bits
// left, overrun count) of every case are hashed together, and the hash is
// frozen. Any change to the coder, the models or the stream decoder that
// alters a single output bit or error-relevant count fails here, for valid
// and corrupt input alike.
#include <gtest/gtest.h>

#include <gdal.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "coding/coding.hpp"
#include "sha256.hpp"
#include "test_support.hpp"

namespace {

using namespace ryk::coding;
using ryk::test::sha256_hex;

// Bytes of every decoded value and state, hashed at the end.
class Log {
public:
    template <typename T>
    void put(T v) {
        unsigned char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        bytes_.insert(bytes_.end(), b, b + sizeof(T));
    }
    void put_values(std::vector<int> const& v) {
        for (int x : v) put(static_cast<int32_t>(x));
    }
    void put_bytes(std::vector<uint8_t> const& v) {
        put(static_cast<uint64_t>(v.size()));
        bytes_.insert(bytes_.end(), v.begin(), v.end());
    }
    void put_state(BitReader const& r, ArithmeticDecoder const& d) {
        put(r.byte_pos);
        put(r.bit_buffer);
        put(r.bits_left);
        put(static_cast<uint8_t>(r.exhausted));
        put(r.overrun_bits);
        put(d.low());
        put(d.high());
        put(d.code());
    }
    std::string sha256() const { return sha256_hex(bytes_.data(), bytes_.size()); }

private:
    std::vector<unsigned char> bytes_;
};

// mt19937_64 gives the same sequence everywhere; the mappings below are ours
// (the standard distributions are not portable).
class Rng {
public:
    explicit Rng(uint64_t seed) : gen_(seed) {}
    uint64_t next() { return gen_(); }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    // Two-sided geometric value of scale about 2^bits.
    int32_t laplacian(uint32_t bits) {
        const uint64_t r = next();
        const uint32_t magnitude = static_cast<uint32_t>(std::countr_zero(r | (uint64_t{1} << 40)));
        const uint32_t value = (magnitude << bits) | static_cast<uint32_t>((r >> 48) & ((1u << bits) - 1));
        return (r >> 47) & 1 ? -static_cast<int32_t>(value) : static_cast<int32_t>(value);
    }

private:
    std::mt19937_64 gen_;
};

enum class Kind { Laplacian, Wide, Extreme, SparseRuns, AllZero, Terrain };

std::vector<int> make_plane(Kind kind, unsigned w, unsigned h, Rng& rng) {
    const std::size_t n = std::size_t{w} * h;
    std::vector<int> v(n, 0);
    switch (kind) {
        case Kind::Laplacian:
            for (auto& x : v) x = rng.laplacian(1);
            break;
        case Kind::Wide:
            for (auto& x : v) x = rng.laplacian(6);
            break;
        case Kind::Extreme: {
            const int32_t picks[] = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                                     std::numeric_limits<int32_t>::min() + 1, -1, 1, 0, 1 << 30, -(1 << 30)};
            for (auto& x : v) {
                const uint32_t r = rng.below(4);
                x = r == 0 ? static_cast<int32_t>(static_cast<uint32_t>(rng.next())) : r == 1 ? picks[rng.below(8)]
                                                                                            : rng.laplacian(3);
            }
            break;
        }
        case Kind::SparseRuns:
            // Zero stretches of every length around 255, a few values between.
            for (std::size_t i = 0; i < n;) {
                const std::size_t run = rng.below(4) == 0 ? 250 + rng.below(12) : rng.below(600);
                i += run;
                if (i < n) v[i++] = rng.laplacian(2) | 1;
            }
            break;
        case Kind::AllZero:
            break;
        case Kind::Terrain: {
            // Left differences of a random-walk surface: runs on the plateaus.
            std::vector<int32_t> z(n, 0);
            for (unsigned y = 0; y < h; ++y)
                for (unsigned x = 0; x < w; ++x) {
                    const int32_t up = y ? z[std::size_t{y - 1} * w + x] : 0;
                    const int32_t left = x ? z[std::size_t{y} * w + x - 1] : up;
                    const int32_t step = rng.below(3) == 0 ? rng.laplacian(0) : 0;
                    z[std::size_t{y} * w + x] = (up + left) / 2 + step;
                }
            for (std::size_t i = 0; i < n; ++i) v[i] = i % w ? z[i] - z[i - 1] : z[i];
            break;
        }
    }
    return v;
}

struct Shape {
    unsigned w, h;
};

// Decodes `bytes` as a block's stream and logs values and final state. The
// stream starts after `header_bits` bits, as it does after a block header.
void decode_into_log(std::vector<uint8_t> const& bytes, unsigned w, unsigned h, CodingParameters const& params,
                     EncodingContext& models, Log& log, std::vector<int>* out = nullptr, uint32_t header_bits = 0) {
    const std::size_t n = std::size_t{w} * h * (params.fractional_precision ? 2 : 1);
    std::vector<int> values(n, 0x5A5A5A5A);
    models.reset();
    BitReader reader(bytes);
    if (header_bits > 0) log.put(reader.read_bits(header_bits));
    ArithmeticDecoder decoder(reader);
    decode_stream(values, w, h, params, decoder, models);
    log.put_values(values);
    log.put_state(reader, decoder);
    if (out) *out = std::move(values);
}

std::vector<uint8_t> encode(std::vector<int> const& values, unsigned w, unsigned h, CodingParameters const& params,
                            EncodingContext& models) {
    BitWriter writer;
    models.reset();
    ArithmeticEncoder encoder(writer);
    encode_stream(values, w, h, params, encoder, models);
    encoder.flush();
    return writer.bytes;
}

CodingParameters params_of(int32_t model, bool two_planes) {
    return CodingParameters::make(two_planes ? 0.25 : 1.0, model, 0, false, 1);
}

const Shape kShapes[] = {{1, 1}, {1, 9}, {9, 1}, {3, 5}, {64, 64}, {100, 37}, {512, 3}, {256, 256}};
const Kind kKinds[] = {Kind::Laplacian, Kind::Wide, Kind::Extreme, Kind::SparseRuns, Kind::AllZero, Kind::Terrain};

}  // namespace

// Valid streams: each decodes back to its input, and the streams and
// everything the decoder ends with are pinned.
TEST(GoldenStream, ValidStreamsDecodeToTheirValuesAndPinnedState) {
    Rng rng(20240611);
    EncodingContext models;
    Log log;
    for (const Shape s : kShapes)
        for (const Kind kind : kKinds)
            for (const int32_t model : {0, 1})
                for (const bool two : {false, true}) {
                    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " kind " +
                                 std::to_string(static_cast<int>(kind)) + " model " + std::to_string(model) +
                                 (two ? " two planes" : " one plane"));
                    auto values = make_plane(kind, s.w, s.h, rng);
                    if (two) {
                        const auto second = make_plane(kind == Kind::Terrain ? Kind::Laplacian : kind, s.w, s.h, rng);
                        values.insert(values.end(), second.begin(), second.end());
                    }
                    const auto params = params_of(model, two);
                    const auto bytes = encode(values, s.w, s.h, params, models);
                    log.put_bytes(bytes);
                    std::vector<int> decoded;
                    decode_into_log(bytes, s.w, s.h, params, models, log, &decoded);
                    ASSERT_EQ(decoded, values);
                }
    EXPECT_EQ(log.sha256(), "22c91587f9bdac548208e3640d4e57ad7f605b6f50f461b6156199a2109a8ea1");
}

// A remainder model other than {1, 1} goes through the general symbol path.
TEST(GoldenStream, UnevenRemainderModelIsPinned) {
    Rng rng(7);
    EncodingContext models;
    models.remainder_bit_model = FrequencyTable(std::vector<uint32_t>{3, 5});
    Log log;
    for (const int32_t model : {0, 1}) {
        const auto values = make_plane(Kind::Extreme, 40, 30, rng);
        const auto params = params_of(model, false);
        const auto bytes = encode(values, 40, 30, params, models);
        log.put_bytes(bytes);
        std::vector<int> decoded;
        decode_into_log(bytes, 40, 30, params, models, log, &decoded);
        ASSERT_EQ(decoded, values);
        std::vector<uint8_t> noise(200);
        for (auto& b : noise) b = static_cast<uint8_t>(rng.next());
        decode_into_log(noise, 40, 30, params, models, log);
    }
    EXPECT_EQ(log.sha256(), "f3392e83502ca33b7e6f20b1256d7431ff8be8a84414f76b47934de42aaa4592");
}

// Corrupt payloads: random bytes, constant bytes, truncated and bit-flipped
// streams. Whatever they decode to, and how far past the end they read, is
// pinned: the block decoder's underflow error depends on that count.
TEST(GoldenStream, CorruptPayloadsDecodeToPinnedValuesAndOverrun) {
    Rng rng(99);
    EncodingContext models;
    Log log;
    const Shape shapes[] = {{1, 1}, {5, 3}, {16, 16}, {64, 64}, {200, 50}};
    for (const Shape s : shapes)
        for (const int32_t model : {0, 1})
            for (const bool two : {false, true}) {
                const auto params = params_of(model, two);
                std::vector<std::vector<uint8_t>> payloads;
                payloads.emplace_back();
                for (const std::size_t size : {1u, 3u, 17u, 100u, 1000u, 5000u}) {
                    std::vector<uint8_t> p(size);
                    for (auto& b : p) b = static_cast<uint8_t>(rng.next());
                    payloads.push_back(p);
                }
                payloads.emplace_back(64, uint8_t{0xFF});
                payloads.emplace_back(64, uint8_t{0x00});
                payloads.emplace_back(300, uint8_t{0x80});
                auto values = make_plane(Kind::Wide, s.w, s.h, rng);
                if (two) {
                    const auto second = make_plane(Kind::SparseRuns, s.w, s.h, rng);
                    values.insert(values.end(), second.begin(), second.end());
                }
                const auto valid = encode(values, s.w, s.h, params, models);
                payloads.emplace_back(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(valid.size() / 2));
                for (int flips = 0; flips < 3; ++flips) {
                    auto p = valid;
                    p[rng.below(static_cast<uint32_t>(p.size()))] ^= static_cast<uint8_t>(1u << rng.below(8));
                    payloads.push_back(p);
                }
                for (auto const& p : payloads) decode_into_log(p, s.w, s.h, params, models, log);
                for (auto const& p : payloads) decode_into_log(p, s.w, s.h, params, models, log, nullptr, 13);
            }
    EXPECT_EQ(log.sha256(), "1ef0614757c8b47930bc472d30a9ff65e1b6ae3fdbfa0b4d0c4d8964310ce6d8");
}

// The coder alone, with tables the stream never uses: one symbol, large
// totals up to 2^24, adaptive tables through many rescales, equiprobable
// bits in between; over valid symbol sequences and random bytes.
TEST(GoldenStream, CoderWithAssortedTablesIsPinned) {
    Rng rng(5);
    std::vector<FrequencyTable> tables;
    tables.emplace_back(1u);
    tables.emplace_back(2u);
    tables.emplace_back(std::vector<uint32_t>{5, 1, 1000});
    tables.emplace_back(std::vector<uint32_t>{1u << 23, 1u << 23});
    tables.emplace_back(std::vector<uint32_t>{1, (1u << 24) - 2, 1});
    {
        std::vector<uint32_t> counts(255);
        for (auto& c : counts) c = 1 + rng.below(60000);
        tables.emplace_back(counts);
    }
    {
        std::vector<uint32_t> counts(1000);
        for (auto& c : counts) c = 1 + rng.below(30);
        tables.emplace_back(counts);
    }
    tables.emplace_back(33u);
    Log log;
    for (int round = 0; round < 3; ++round) {
        const bool adapt = round > 0;
        for (auto& t : tables) t.reset();
        // A symbol sequence: table, symbol (or an equiprobable bit as table -1).
        std::vector<std::pair<int, uint32_t>> seq;
        BitWriter writer;
        {
            ArithmeticEncoder encoder(writer);
            for (int i = 0; i < 40000; ++i) {
                const int t = static_cast<int>(rng.below(static_cast<uint32_t>(tables.size() + 1))) - 1;
                if (t < 0) {
                    const uint32_t bit = rng.below(2);
                    encoder.encode_equiprobable_bit(bit);
                    seq.emplace_back(t, bit);
                    continue;
                }
                auto& table = tables[static_cast<std::size_t>(t)];
                // Skewed choice, so that adapted tables grow lopsided.
                const uint32_t sym = rng.below(3) ? rng.below(std::min(table.symbol_count(), 4u))
                                                  : rng.below(table.symbol_count());
                encoder.encode(table, sym);
                if (adapt) table.increment(sym);
                seq.emplace_back(t, sym);
            }
            encoder.flush();
        }
        log.put_bytes(writer.bytes);
        std::vector<uint8_t> noise(3000);
        for (auto& b : noise) b = static_cast<uint8_t>(rng.next());
        for (const bool random_input : {false, true}) {
            for (auto& t : tables) t.reset();
            BitReader reader(random_input ? noise : writer.bytes);
            ArithmeticDecoder decoder(reader);
            for (auto const& [t, sym] : seq) {
                uint32_t got;
                if (t < 0) {
                    got = decoder.decode_equiprobable_bit();
                } else {
                    auto& table = tables[static_cast<std::size_t>(t)];
                    got = decoder.decode(table);
                    if (adapt) table.increment(got);
                }
                if (!random_input) {
                    ASSERT_EQ(got, sym);
                }
                log.put(got);
            }
            log.put_state(reader, decoder);
        }
    }
    EXPECT_EQ(log.sha256(), "185f493a90279dde9b8f869cedb2450b24ad9149916e3f954413a37555ad57f8");
}

// Residuals of real terrain (left differences of two tiles of the Alps) in
// both models, and the same with the second-plane layout.
TEST(GoldenStream, TerrainResidualsArePinned) {
    RYK_REQUIRE_DEM(path, "srtm3_alps_n47e009.tif");
    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(path.string().c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    const unsigned w = 256, h = 256;
    std::vector<int32_t> z(std::size_t{w} * h * 2);
    const CPLErr err = GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 300, 500, static_cast<int>(w),
                                    static_cast<int>(2 * h), z.data(), static_cast<int>(w), static_cast<int>(2 * h),
                                    GDT_Int32, 0, 0);
    GDALClose(ds);
    ASSERT_EQ(err, CE_None);
    std::vector<int> residuals(z.size());
    for (std::size_t i = 0; i < z.size(); ++i) residuals[i] = i % w ? z[i] - z[i - 1] : 0;
    EncodingContext models;
    Log log;
    for (const int32_t model : {0, 1})
        for (const bool two : {false, true}) {
            const auto params = params_of(model, two);
            std::vector<int> values(residuals.begin(),
                                    residuals.begin() + static_cast<std::ptrdiff_t>(two ? 2 * w * h : w * h));
            const auto bytes = encode(values, w, h, params, models);
            log.put_bytes(bytes);
            std::vector<int> decoded;
            decode_into_log(bytes, w, h, params, models, log, &decoded);
            ASSERT_EQ(decoded, values);
        }
    EXPECT_EQ(log.sha256(), "1cc16ce9bc834f046e1100c771e1ddd216f869aa8426a76fe7b5757b3849a7e5");
}
