// Adaptive frequency tables, bit streams and the 32-bit arithmetic coder.
// Every rule here is part of the file format: the golden bytes below are
// derived by hand from the coding rules, and a change to any of them makes
// old files unreadable.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "coding/coding.hpp"

namespace ryk::coding {
namespace {

// The result is one longer than counts, starts with 0 and ends with the total: {2, 1, 8, 8182}
// gives {0, 2, 3, 11, 8193}.
std::vector<uint32_t> prefix_sums(std::vector<uint32_t> const& counts) {
    std::vector<uint32_t> cum(counts.size() + 1, 0);
    std::partial_sum(counts.begin(), counts.end(), cum.begin() + 1);
    return cum;
}

// ---------------------------------------------------------------------------
// FrequencyTable

TEST(FrequencyTable, BuildsPrefixSumsAndResetRestoresThem) {
    FrequencyTable table({16, 8, 4, 2, 1, 1, 1});
    // Symbol s owns the range from entry s up to entry s + 1, so symbol 0 has 0 to 15 and symbol 1
    // has 16 to 23. The last entry is the total.
    const std::vector<uint32_t> expected{0, 16, 24, 28, 30, 31, 32, 33};
    EXPECT_EQ(table.cumulative(), expected);
    EXPECT_EQ(table.total(), 33u);

    std::mt19937 rng(1);
    // The total starts at 33 and reaches 16384 after 16351 increments, so the next one is the
    // first to halve the counts. Reset then has to undo halving as well as additions.
    for (int i = 0; i < 40000; ++i) table.increment(rng() % 7);  // rescales many times
    EXPECT_NE(table.cumulative(), expected);
    table.reset();
    EXPECT_EQ(table.cumulative(), expected);
    EXPECT_EQ(table.frequencies(), table.initial_frequencies());
    EXPECT_EQ(table.total(), 33u);
}

TEST(FrequencyTable, IncrementAddsOneToTheSymbolAndEveryCumulativeAboveIt) {
    // The unsigned argument is a number of symbols, each starting with a count of 1, so the
    // cumulative row begins as 0, 1, 2, 3, 4.
    FrequencyTable table(4u);
    table.increment(1);
    EXPECT_EQ(table.frequencies(), (std::vector<uint32_t>{1, 2, 1, 1}));
    EXPECT_EQ(table.cumulative(), (std::vector<uint32_t>{0, 1, 3, 4, 5}));
    // Symbol 3 is the last one, so only the final cumulative entry moves, from 5 to 6.
    table.increment(3);
    EXPECT_EQ(table.cumulative(), (std::vector<uint32_t>{0, 1, 3, 4, 6}));
    EXPECT_EQ(table.total(), 6u);
}

TEST(FrequencyTable, RescalesOnlyWhenTheTotalHasReached16384BeforeTheIncrement) {
    // Total 16384: halve first (1 stays 1, 3 -> 1, 16 -> 8, 16364 -> 8182), then add.
    FrequencyTable at_limit({1, 3, 16, 16364});
    // Counts are halved rounding down but kept at 1 or more, since a count of 0 would leave a
    // symbol that cannot be coded. The halved total is 8192, and the increment makes it 8193.
    at_limit.increment(0);
    EXPECT_EQ(at_limit.frequencies(), (std::vector<uint32_t>{2, 1, 8, 8182}));
    EXPECT_EQ(at_limit.cumulative(), prefix_sums({2, 1, 8, 8182}));
    EXPECT_EQ(at_limit.total(), 8193u);

    // Total 16383: only add, reaching 16384.
    FrequencyTable below({1, 3, 16, 16363});
    below.increment(2);
    EXPECT_EQ(below.frequencies(), (std::vector<uint32_t>{1, 3, 17, 16363}));
    EXPECT_EQ(below.total(), 16384u);

    // An adapted total never exceeds 16384.
    FrequencyTable adapted(33u);
    std::mt19937 rng(2);
    for (int i = 0; i < 100000; ++i) {
        // Symbol 5 gets about three quarters of the increments, so its count grows large while
        // many others stay near 1. That exercises both rounding and the lower limit of 1 on each
        // halving.
        adapted.increment(rng() % 4 == 0 ? rng() % 33 : 5);
        ASSERT_LE(adapted.total(), 16384u);
        ASSERT_EQ(adapted.cumulative().back(), adapted.total());
    }
}

TEST(FrequencyTable, RejectsTablesThatCannotCode) {
    EXPECT_THROW(FrequencyTable(0u), std::invalid_argument);
    EXPECT_THROW(FrequencyTable(std::vector<uint32_t>{}), std::invalid_argument);
    // A count of 0 gives its symbol an empty range. The case below it has positive counts, but its
    // total of 16777217 is refused as too large.
    EXPECT_THROW(FrequencyTable(std::vector<uint32_t>{3, 0, 1}), std::invalid_argument);
    EXPECT_THROW(FrequencyTable(std::vector<uint32_t>{1u << 24, 1}), std::invalid_argument);
}

TEST(FrequencyTable, SymbolOutsideTheTableThrowsAndChangesNothing) {
    FrequencyTable table(3u);
    // Valid symbols are 0 to 2. The check must come before any count is changed, or a caught
    // exception would leave a table that no longer matches the other side.
    EXPECT_THROW(table.increment(3), std::out_of_range);
    EXPECT_EQ(table.cumulative(), (std::vector<uint32_t>{0, 1, 2, 3}));

    BitWriter writer;
    ArithmeticEncoder encoder(writer);
    EXPECT_THROW(encoder.encode(table, 3), std::out_of_range);
    // The interval is still the full 32-bit range, so a rejected symbol leaves the encoder usable.
    EXPECT_EQ(encoder.low(), 0u);
    EXPECT_EQ(encoder.high(), 0xFFFFFFFFu);
}

// ---------------------------------------------------------------------------
// Bit streams

TEST(BitWriter, EmitsMostSignificantBitFirstAndPadsWithZeros) {
    BitWriter writer;
    writer.write_bits(0b101, 3);
    writer.write_bit(1);
    // Only the low 6 bits of the value are written; the set bits above them must not leak into the
    // stream.
    writer.write_bits(static_cast<uint32_t>(-2), 6);  // two's-complement low bits 111110
    writer.write_bits(0xABCD1234u, 32);
    // 3 + 1 + 6 + 32 makes 42 bits, so six zero bits complete the sixth byte.
    writer.pad_to_byte();
    // 1011 1111 10 | 1010 1011 1100 1101 0001 0010 0011 0100 | 000000
    EXPECT_EQ(writer.bytes, (std::vector<uint8_t>{0xBF, 0xAA, 0xF3, 0x44, 0x8D, 0x00}));
    EXPECT_EQ(writer.bit_count, 0u);
}

TEST(BitWriter, PadOnAByteBoundaryAndZeroCountWriteNothing) {
    BitWriter writer;
    writer.write_bits(0xA5, 8);
    // With a count of 0 the value is ignored, even though all its low bits are set.
    writer.write_bits(0xFFFF, 0);
    writer.pad_to_byte();
    writer.write_bits(0x3C, 8);
    writer.pad_to_byte();
    EXPECT_EQ(writer.bytes, (std::vector<uint8_t>{0xA5, 0x3C}));
    EXPECT_THROW(writer.write_bits(0, 33), std::invalid_argument);

    writer.write_bits(1, 3);
    // Three bits are still waiting in an unfinished byte; clear has to drop those too, or they
    // would lead the next stream.
    writer.clear();
    EXPECT_TRUE(writer.bytes.empty());
    EXPECT_EQ(writer.bit_count, 0u);
}

TEST(BitReader, ReadsWhatTheWriterWrote) {
    BitWriter writer;
    std::mt19937 rng(3);
    std::vector<std::pair<uint32_t, uint32_t>> fields;
    for (int i = 0; i < 500; ++i) {
        const uint32_t count = rng() % 33;
        // Keeps the top count bits, so the value fits its field: a count of 5 shifts by 27 and
        // leaves 0 to 31. Count 0 is handled apart because shifting a 32-bit value by 32 is
        // undefined.
        const uint32_t value = count == 0 ? 0 : static_cast<uint32_t>(rng()) >> (32 - count);
        fields.emplace_back(value, count);
        writer.write_bits(value, count);
    }
    writer.pad_to_byte();
    BitReader reader(writer.bytes);
    for (auto const& [value, count] : fields) ASSERT_EQ(reader.read_bits(count), value);
    EXPECT_EQ(reader.overrun_bits, 0u);
    EXPECT_FALSE(reader.exhausted);
    EXPECT_THROW(reader.read_bits(33), std::invalid_argument);
}

TEST(BitReader, MissingBitsReadAsZeroAndAreCounted) {
    const std::vector<uint8_t> bytes{0xFF};
    BitReader reader(bytes);
    EXPECT_EQ(reader.read_bits(4), 0xFu);
    EXPECT_FALSE(reader.exhausted);
    EXPECT_EQ(reader.read_bits(8), 0xF0u);  // four real bits, then four missing ones
    EXPECT_TRUE(reader.exhausted);
    EXPECT_EQ(reader.overrun_bits, 4u);
    // Reading past the end is not an error: each missing bit reads as 0 and adds one to
    // overrun_bits, while byte_pos stays at the end.
    EXPECT_EQ(reader.read_bit(), 0u);
    EXPECT_EQ(reader.overrun_bits, 5u);
    EXPECT_EQ(reader.byte_pos, 1u);

    const std::vector<uint8_t> empty;
    BitReader on_empty(empty);
    // The decoder loads 32 bits when it is constructed. On an empty input all of them are missing,
    // which gives an overrun of 32 and a code of 0.
    ArithmeticDecoder decoder(on_empty);
    EXPECT_EQ(on_empty.overrun_bits, 32u);
    EXPECT_EQ(decoder.code(), 0u);
}

// ---------------------------------------------------------------------------
// Arithmetic coder: hand-derived bytes

std::vector<uint8_t> encode_symbols(std::vector<uint32_t> const& counts, std::vector<uint32_t> const& symbols) {
    FrequencyTable table(counts);
    BitWriter writer;
    ArithmeticEncoder encoder(writer);
    // The table is not incremented, so each symbol is coded with the starting counts and the bytes
    // can be worked out by hand.
    for (uint32_t s : symbols) encoder.encode(table, s);
    encoder.flush();
    return writer.bytes;
}

struct GoldenCase {
    const char* name;
    std::vector<uint32_t> counts;
    std::vector<uint32_t> symbols;
    std::vector<uint8_t> bytes;
};

class ArithmeticGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(ArithmeticGolden, EncodesToTheDerivedBytesAndDecodesBack) {
    const GoldenCase& c = GetParam();
    EXPECT_EQ(encode_symbols(c.counts, c.symbols), c.bytes);

    FrequencyTable table(c.counts);
    BitReader reader(c.bytes);
    ArithmeticDecoder decoder(reader);
    for (uint32_t s : c.symbols) EXPECT_EQ(decoder.decode(table), s);
    // The encoder writes one bit for each shift of the interval plus two at the flush, while the
    // decoder reads 32 bits plus one for each shift. A sound stream therefore runs short by at
    // most 30 bits, less when padding fills some in.
    EXPECT_LE(reader.overrun_bits, 30u);
}

// A symbol takes its share of the interval by cumulative counts. For {1, 2, 1} and symbol 1 the
// full range of 2^32 is cut at 1/4 and 3/4, giving 40000000 to BFFFFFFF.
INSTANTIATE_TEST_SUITE_P(
    HandDerived, ArithmeticGolden,
    ::testing::Values(
        // Nothing coded: low = 0, so the flush writes bit 30 of low (0) and one
        // opposite bit: 01 -> 0x40.
        GoldenCase{"empty", {1, 1}, {}, {0x40}},
        // [0, 7FFFFFFF]: one settled 0; flush 0 1 -> 001 -> 0x20.
        GoldenCase{"first_half", {1, 1}, {0}, {0x20}},
        // [80000000, FFFFFFFF]: one settled 1; flush 0 1 -> 101 -> 0xA0.
        GoldenCase{"second_half", {1, 1}, {1}, {0xA0}},
        // Counts {1, 2, 1}, symbol 1: [40000000, BFFFFFFF] straddles the middle,
        // one deferred bit; flush adds one more: 0 then 1 1 -> 011 -> 0x60.
        GoldenCase{"straddle", {1, 2, 1}, {1}, {0x60}}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(ArithmeticEncoder, StraddleDefersABitAndFlushLeavesTheIntervalAlone) {
    FrequencyTable table({1, 2, 1});
    BitWriter writer;
    ArithmeticEncoder encoder(writer);
    encoder.encode(table, 1);
    // The interval 40000000 to BFFFFFFF is widened around the middle: low becomes (40000000 -
    // 40000000) * 2 = 0 and high becomes 7FFFFFFF * 2 + 1 = FFFFFFFF.
    EXPECT_EQ(encoder.low(), 0u);
    EXPECT_EQ(encoder.high(), 0xFFFFFFFFu);
    EXPECT_EQ(encoder.pending_bits(), 1u);
    // The deferred bit cannot be written yet, because its value is the opposite of the next
    // settled bit, which is still unknown.
    EXPECT_TRUE(writer.bytes.empty());
    encoder.flush();
    EXPECT_EQ(encoder.pending_bits(), 0u);
    EXPECT_EQ(writer.bytes, (std::vector<uint8_t>{0x60}));
}

TEST(ArithmeticEncoder, FlushAppendsAfterWhatTheWriterAlreadyHolds) {
    BitWriter writer;
    writer.write_bits(0b111, 3);  // a block header
    ArithmeticEncoder encoder(writer);
    encoder.flush();
    // The flush bits 01 follow the three header bits directly and only then is the byte padded;
    // aligning first would change the stream.
    EXPECT_EQ(writer.bytes, (std::vector<uint8_t>{0b11101000}));
}

// ---------------------------------------------------------------------------
// Arithmetic coder: round trips

// Codes `symbols` with adaptive copies of the tables (the table of symbol i is
// tables[i % tables.size()]) and decodes them back the same way.
void expect_adaptive_round_trip(std::vector<FrequencyTable> tables, std::vector<uint32_t> const& symbols) {
    BitWriter writer;
    ArithmeticEncoder encoder(writer);
    // The encoder adapts its own copies, so the decoder below starts from the same initial counts.
    auto enc_tables = tables;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        FrequencyTable& t = enc_tables[i % enc_tables.size()];
        encoder.encode(t, symbols[i]);
        // The count may change only after the symbol is coded. The decoder learns the symbol by
        // decoding it, so it could not repeat an earlier update.
        t.increment(symbols[i]);
    }
    encoder.flush();

    BitReader reader(writer.bytes);
    ArithmeticDecoder decoder(reader);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        FrequencyTable& t = tables[i % tables.size()];
        const uint32_t s = decoder.decode(t);
        // Stops at the first mismatch: after a wrong symbol the two sets of tables differ, and
        // later results mean nothing.
        ASSERT_EQ(s, symbols[i]) << "at symbol " << i;
        t.increment(s);
    }
    EXPECT_LE(reader.overrun_bits, 30u);
}

TEST(ArithmeticCoder, AdaptiveRoundTripOfRandomSymbols) {
    std::mt19937 rng(4);
    std::vector<uint32_t> symbols(200000);
    std::geometric_distribution<uint32_t> geo(0.3);
    // 254 is the largest symbol of the 255-symbol table that codes the even positions.
    for (auto& s : symbols) s = std::min<uint32_t>(geo(rng), 254);
    expect_adaptive_round_trip({FrequencyTable(255u), FrequencyTable({8, 4, 2, 1, 1})}, [&] {
        // Odd positions use the second table, which has five symbols, so their values are reduced
        // to 0 to 4; a 7 becomes 2. The lambda runs at once and returns the adjusted list.
        for (std::size_t i = 1; i < symbols.size(); i += 2) symbols[i] %= 5;
        return symbols;
    }());
}

TEST(ArithmeticCoder, LongRunsOfAProbableSymbolAndRareSurprises) {
    // One symbol adapts towards a probability near 1, then a rare symbol forces
    // long stretches of deferred bits to settle.
    std::vector<uint32_t> symbols;
    for (int burst = 0; burst < 50; ++burst) {
        // Each burst adds 5001 to the total, so the limit of 16384 is reached in the fourth burst
        // and the halving of counts takes part in the round trip too.
        symbols.insert(symbols.end(), 5000, 1u);
        symbols.push_back(burst % 2 ? 0u : 2u);
    }
    expect_adaptive_round_trip({FrequencyTable(3u)}, symbols);

    // A static table whose single symbol keeps the interval straddling the
    // middle: every symbol defers bits.
    FrequencyTable straddle({1, 2, 1});
    BitWriter writer;
    ArithmeticEncoder encoder(writer);
    for (int i = 0; i < 1000; ++i) encoder.encode(straddle, 1);
    // Each symbol brings the interval back to the full range and defers exactly one bit, so
    // nothing is written before the flush. The flush then emits a 0 followed by 1001 ones.
    EXPECT_EQ(encoder.pending_bits(), 1000u);
    encoder.flush();
    BitReader reader(writer.bytes);
    ArithmeticDecoder decoder(reader);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(decoder.decode(straddle), 1u);
}

TEST(ArithmeticCoder, EquiprobableBitsMatchATableOfOneOne) {
    std::mt19937 rng(5);
    // This table is never incremented, so its two symbols keep probability one half, as
    // encode_equiprobable_bit assumes.
    FrequencyTable half(2u);
    FrequencyTable skewed({30, 1, 1});
    BitWriter by_table, by_bit;
    ArithmeticEncoder a(by_table), b(by_bit);
    std::vector<uint32_t> bits;
    for (int i = 0; i < 20000; ++i) {
        const uint32_t bit = rng() & 1u;
        bits.push_back(bit);
        a.encode(half, bit);
        b.encode_equiprobable_bit(bit);
        // Symbol 0 of skewed takes 30/32 of the interval. Without it the interval would return to
        // the full range after each bit, and the two ways of halving would not be compared on
        // uneven widths.
        if (i % 7 == 0) {  // vary the interval with another model in between
            a.encode(skewed, 0);
            b.encode(skewed, 0);
        }
        // Comparing the state after each step reports the first step that differs, which the final
        // bytes alone would not show.
        ASSERT_EQ(a.low(), b.low());
        ASSERT_EQ(a.high(), b.high());
        ASSERT_EQ(a.pending_bits(), b.pending_bits());
    }
    a.flush();
    b.flush();
    ASSERT_EQ(by_table.bytes, by_bit.bytes);

    // Each decoder needs its own reader, since reading moves the position in the stream.
    BitReader r1(by_table.bytes), r2(by_table.bytes);
    ArithmeticDecoder d1(r1), d2(r2);
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(d1.decode(half), bits[i]);
        ASSERT_EQ(d2.decode_equiprobable_bit(), bits[i]);
        // Must repeat the encoder's pattern exactly, including i = 0, or the decoders would use
        // the wrong model for the next symbol.
        if (i % 7 == 0) {
            ASSERT_EQ(d1.decode(skewed), 0u);
            ASSERT_EQ(d2.decode(skewed), 0u);
        }
        ASSERT_EQ(d1.code(), d2.code());
        ASSERT_EQ(d1.low(), d2.low());
        ASSERT_EQ(d1.high(), d2.high());
    }
}

TEST(ArithmeticDecoder, GarbageDecodesToValidSymbolsAndCountsTheOverrun) {
    std::mt19937 rng(6);
    for (int trial = 0; trial < 20; ++trial) {
        // The length is 0 to 63, so empty input is possible as well.
        std::vector<uint8_t> bytes(rng() % 64);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        FrequencyTable classes(33u), runs(255u);
        BitReader reader(bytes);
        ArithmeticDecoder decoder(reader);
        for (int i = 0; i < 2000; ++i) {
            const uint32_t c = decoder.decode(classes);
            ASSERT_LT(c, 33u);
            // Adapting with the decoded symbols keeps the tables changing as they would in a real
            // stream, now driven by arbitrary data.
            classes.increment(c);
            const uint32_t r = decoder.decode(runs);
            ASSERT_LT(r, 255u);
            runs.increment(r);
            // The code must stay between low and high after each symbol. While that holds, each
            // lookup falls inside the table, which is why arbitrary bytes still give a symbol
            // within range.
            ASSERT_LE(decoder.low(), decoder.code());
            ASSERT_LE(decoder.code(), decoder.high());
        }
        EXPECT_TRUE(reader.exhausted);
        EXPECT_EQ(reader.byte_pos, bytes.size());
    }
}

}  // namespace
}  // namespace ryk::coding
