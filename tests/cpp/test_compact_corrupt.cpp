// Damaged compact files: flipped or cut payloads (with the index CRC
// recomputed so that the decoder itself meets the damage), flipped header
// bytes, misplaced or missing blocks. Every outcome is a decode or a
// std::runtime_error "Corrupt RYK: ..." (or the magic error), never a crash,
// hang or out-of-bounds access (run this under the sanitizers too).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/blocks.hpp"
#include "compact/block_layout.hpp"
#include "compact/fitted_taps.hpp"
#include "compact/static_block.hpp"
#include "compact/static_codes.hpp"
#include "compact_support.hpp"
#include "compact/compact.hpp"
#include "ryk/container.hpp"
#include "test_support.hpp"

namespace {

using ryk::terrain::IntGrid;
using namespace ryk::test;

// The header of these files: no WKT, with a NoData value (flag 0x2), so
// 93 bytes, then the 4-byte header checksum.
constexpr std::size_t kHeaderBytes = 93;

using ryk::CompactTune;

// Hills at 0.01 in four superblocks: with NoData, blocks of format 22 (with
// the refined exponent, the taps where they fit and the row fill; `adaptive`)
// or of the encoder's choice with `tune`, which is format 23 with the NoData
// mask with the fast tune; without NoData, format 23 (static codes).
std::vector<uint8_t> sample_file(bool with_nodata = true, CompactTune tune = CompactTune::kSmall,
                                 bool adaptive = false) {
    IntGrid grid = hills(600, 520, 100.0, with_nodata);
    ScratchDir dir;
    const auto path = dir / "c.ryk";
    {
        ryk::container::RykHeader header;
        header.context_model = 2;
        header.flags = ryk::container::kFlagHasNodata;
        header.nodata_value = -9999.0;
        header.width = grid.width;
        header.height = grid.height;
        header.precision = 0.01;
        ryk::container::RykWriter writer(path.string(), header);
        auto params = ryk::coding::CodingParameters::make(0.01, 2, 0, false, 2);
        params.compact_tune = tune;
        if (!adaptive) {
            ryk::api::detail::encode_blocks(grid, writer, params);
        } else {
            const uint32_t s = ryk::core::kSuperblockSize;
            for (uint32_t sy = 0, index = 0; sy < grid.height; sy += s) {
                for (uint32_t sx = 0; sx < grid.width; sx += s, ++index) {
                    ryk::container::RykWriter::PendingBlock block;
                    block.x = sx;
                    block.y = sy;
                    block.width = std::min(s, grid.width - sx);
                    block.height = std::min(s, grid.height - sy);
                    block.superblock = index;
                    IntGrid superblock;
                    ryk::compact::copy_superblock(grid, sx, sy, block.width, block.height, superblock);
                    block.values = ryk::compact::values_of(superblock);
                    const bool fits = ryk::compact::fit_taps(superblock, superblock.values.data()).has_value();
                    ryk::compact::encode_superblock(superblock, block.data, ryk::compact::kAdaptiveFormat,
                                                    ryk::compact::option::kRefinedExponent |
                                                        ryk::compact::option::kRowFill |
                                                        (fits ? ryk::compact::option::kTaps : 0));
                    std::vector<ryk::container::RykWriter::PendingBlock> blocks;
                    blocks.push_back(std::move(block));
                    writer.write_superblock(index, std::move(blocks));
                }
            }
        }
        writer.finalize();
    }
    return read_bytes(path);
}

// Sets the size of block i to `size` and its CRC to the CRC of that many bytes.
void patch_entry(std::vector<uint8_t>& bytes, std::size_t i, uint64_t size) {
    auto reader = reader_of(bytes);
    const auto& e = reader->entries[i];
    const uint32_t crc = ryk::container::compute_crc32({bytes.data() + e.offset, size});
    uint8_t* entry = bytes.data() + reader->header.index_offset + 4 + i * ryk::container::kIndexEntryBytes;
    for (int b = 0; b < 8; ++b) entry[24 + b] = static_cast<uint8_t>(size >> (8 * b));
    for (int b = 0; b < 4; ++b) entry[32 + b] = static_cast<uint8_t>(crc >> (8 * b));
}

std::string decode_error(const std::vector<uint8_t>& bytes) {
    return error_of([&] { decode_whole(bytes, 2); });
}

bool is_corrupt_message(const std::string& m) { return m.rfind("Corrupt RYK: ", 0) == 0; }

// The error decoding `block` as a block of a w x h superblock throws
// ("<no exception>" for none).
// A format 23 block made by hand: `head` (the format, the options and the
// fields after them), then the tables of contexts 0 .. tokens.size() - 1, each
// coding only tokens[c] (kTokens: an unused context), and the raw bits `raw`.
// One token per context keeps the rANS state as it is: the token stream is
// the state alone.
std::vector<uint8_t> one_token_block(std::vector<uint8_t> head, std::vector<uint32_t> const& tokens,
                                     std::vector<uint8_t> const& raw = {}) {
    namespace codes = ryk::compact::codes;
    std::vector<codes::Table> tables(tokens.size());
    for (std::size_t c = 0; c < tokens.size(); ++c) {
        if (tokens[c] >= codes::kTokens) continue;
        tables[c].frequency[tokens[c]] = codes::kTableSize;
        tables[c].fill = tokens[c];
    }
    codes::write_tables(tables.data(), static_cast<uint32_t>(tables.size()), head);
    for (const uint8_t b : {4, 0, 0, 0, 0, 0, 1, 0}) head.push_back(b);  // len 4, state 2^16
    head.insert(head.end(), raw.begin(), raw.end());
    return head;
}

std::string block_error(std::vector<uint8_t> const& block, uint32_t w, uint32_t h) {
    IntGrid back;
    back.width = w;
    back.height = h;
    back.values.resize(std::size_t{w} * h);
    back.nodata_mask.resize(back.values.size());
    return error_of([&] { ryk::compact::decode_superblock(block.data(), block.size(), back); });
}

// Every cut of `block`, a block of a w x h superblock, short of its end is
// refused as corrupt.
void expect_every_cut_refused(std::vector<uint8_t> const& block, uint32_t w, uint32_t h) {
    for (std::size_t keep = 1; keep < block.size(); keep += 1 + keep / 8) {
        SCOPED_TRACE(keep);
        const std::string m = block_error({block.begin(), block.begin() + static_cast<std::ptrdiff_t>(keep)}, w, h);
        EXPECT_TRUE(is_corrupt_message(m)) << m;
    }
}

// The sample files: blocks of format 22, of format 23, and of format 23
// with the NoData mask.
struct Sample {
    const char* name;
    bool nodata;
    CompactTune tune;
    bool adaptive;
    uint8_t format, mask;
};
constexpr Sample kSamples[] = {{"format 22", true, CompactTune::kSmall, true, 22, 0},
                               {"format 23", false, CompactTune::kSmall, false, 23, 0},
                               {"format 23 with the NoData mask", true, CompactTune::kFast, false, 23, 0x10}};

TEST(CompactCorrupt, FlippedPayloadBitsDecodeOrFailCleanly) {
    for (const Sample& sample : kSamples) {
        SCOPED_TRACE(sample.name);
        const auto original = sample_file(sample.nodata, sample.tune, sample.adaptive);
        auto reader = reader_of(original);
        ASSERT_EQ(original[reader->entries[0].offset], sample.format);
        if (sample.format == 23) {
            ASSERT_EQ(original[reader->entries[0].offset + 1] & 0x10, sample.mask);
        }
        std::mt19937 random(99);
        int failures = 0;
        for (int round = 0; round < 100; ++round) {
            auto bytes = original;
            const std::size_t i = random() % reader->entries.size();
            const auto& e = reader->entries[i];
            const int flips = 1 + static_cast<int>(random() % 3);
            for (int f = 0; f < flips; ++f) bytes[e.offset + random() % e.size] ^= static_cast<uint8_t>(1u << (random() % 8));
            patch_entry(bytes, i, e.size);
            const std::string m = decode_error(bytes);
            if (m == "<no exception>") continue;
            EXPECT_TRUE(is_corrupt_message(m)) << m;
            ++failures;
        }
        // The exact byte count of a block catches most damage.
        EXPECT_GT(failures, 50);
    }
}

TEST(CompactCorrupt, CutPayloadsAreAlwaysCaught) {
    for (const Sample& sample : kSamples) {
        const auto original = sample_file(sample.nodata, sample.tune, sample.adaptive);
        auto reader = reader_of(original);
        for (std::size_t i = 0; i < reader->entries.size(); ++i) {
            const uint64_t size = reader->entries[i].size;
            for (uint64_t keep : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{6}, uint64_t{60}, size / 2, size - 2,
                                  size - 1}) {
                SCOPED_TRACE(::testing::Message() << "format " << int{original[reader->entries[i].offset]} << ", block "
                                                  << i << " cut to " << keep << " of " << size);
                auto bytes = original;
                patch_entry(bytes, i, keep);
                const std::string m = decode_error(bytes);
                EXPECT_TRUE(is_corrupt_message(m)) << m;
            }
        }
    }
}

// Format 23's own fields: the options, the code tables, the length of the
// token stream, and what is left after the last pixel; in a block with the
// fraction contexts (the sample's first, options 0x28: 56 tables) and in one
// without (its second, 0x08: 32 tables). The fraction contexts and the cliff
// switch need the taps; bits 0 and 1 are reserved.
TEST(CompactCorrupt, StaticCodeBlocksRefuseWhatTheyCannotRead) {
    namespace codes = ryk::compact::codes;
    const auto original = sample_file(false);
    auto reader = reader_of(original);
    for (const auto& [index, written] : {std::pair<std::size_t, uint8_t>{0, 0x28}, {1, 0x08}}) {
        SCOPED_TRACE(::testing::Message() << "block " << index);
        const auto& e = reader->entries[index];
        const uint8_t* block = original.data() + e.offset;
        ASSERT_EQ(block[0], 23);
        ASSERT_EQ(block[1], written);  // fitted taps, no stride; the fraction contexts in the first
        for (uint8_t options : {uint8_t{0x01}, uint8_t{0x20}, uint8_t{0x30}, uint8_t{0x34}, uint8_t{0x40},
                                uint8_t{0x54}, uint8_t{0x60}, uint8_t{0x8A}, uint8_t{0xFF}}) {
            auto bytes = original;
            bytes[e.offset + 1] = options;
            patch_entry(bytes, index, e.size);
            EXPECT_EQ(decode_error(bytes), "Corrupt RYK: invalid compact block options " + std::to_string(options));
        }
        const std::size_t tables_at = 2 + ryk::compact::kTapBytes;
        std::array<codes::Frequencies, codes::kFractionContexts> tables{};
        const uint32_t contexts = codes::pixel_contexts((written & 0x20) != 0);
        const std::size_t length_at =
            tables_at + codes::read_tables(block + tables_at, e.size - tables_at, tables.data(), contexts);
        struct Case {
            const char* what;
            std::function<void(uint8_t*)> damage;
            uint64_t size;
            const char* message;
        };
        const auto put32 = [](uint8_t* at, uint32_t v) {
            for (int b = 0; b < 4; ++b) at[b] = static_cast<uint8_t>(v >> (8 * b));
        };
        const Case cases[] = {
            {"cut inside the tables", [](uint8_t*) {}, tables_at + 3, "Corrupt RYK: compact block ends before its code tables"},
            {"cut inside the length", [](uint8_t*) {}, length_at + 2, "Corrupt RYK: compact block ends before its coded stream"},
            {"a length past the end", [&](uint8_t* b) { put32(b + length_at, static_cast<uint32_t>(e.size)); }, e.size,
             "Corrupt RYK: compact block ends before its coded stream"},
            {"a length below the state", [&](uint8_t* b) { put32(b + length_at, 3); }, e.size,
             "Corrupt RYK: compact block ends before its coded stream"},
            {"a first table of 73 tokens", [&](uint8_t* b) { b[tables_at] = static_cast<uint8_t>((b[tables_at] & 0x80) | 73); },
             e.size, "Corrupt RYK: invalid compact code table"},
            {"one byte more", [](uint8_t*) {}, e.size + 1, "Corrupt RYK: compact block has 1 bytes after its last pixel"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto bytes = original;
            c.damage(bytes.data() + e.offset);
            patch_entry(bytes, index, c.size);
            EXPECT_EQ(decode_error(bytes), c.message);
        }
        // The other layout read from the same bytes: its tables end
        // elsewhere, and the pixels no longer decode as coded.
        {
            auto bytes = original;
            bytes[e.offset + 1] = static_cast<uint8_t>(written ^ 0x20);
            patch_entry(bytes, index, e.size);
            EXPECT_TRUE(is_corrupt_message(decode_error(bytes))) << decode_error(bytes);
        }
    }
}

// A block with the fraction contexts whose tables leave a context unused:
// a pixel of a split context in a bucket no pixel had, or a run in the
// runs' contexts (56 and 57 here, not 32 and 33), is refused. The blocks are
// made here (one_token_block).
TEST(CompactCorrupt, FractionContextsLeftUnusedAreRefused) {
    namespace codes = ryk::compact::codes;
    // A block of `options` (the taps, the fraction contexts, the mask or
    // not) with zero weights, whose tables code only u = 0, but for the
    // contexts `unused`, which have none.
    const auto block_of = [](uint8_t options, std::vector<uint32_t> const& unused) {
        const bool masked = (options & 0x10) != 0;
        std::vector<uint32_t> tokens(codes::pixel_contexts(true) + (masked ? codes::kMaskContexts : 0), 0);
        for (const uint32_t c : unused) tokens[c] = codes::kTokens;
        std::vector<uint8_t> head(2 + ryk::compact::kTapBytes, 0);  // the weights 0
        head[0] = 23;
        head[1] = options;
        return one_token_block(std::move(head), tokens);  // u = 0: a residual 0, or a run ending at its reference
    };
    struct Case {
        const char* what;
        uint8_t options;
        std::vector<uint32_t> unused;
        const char* message;
    };
    // The block decodes a 9 x 8 grid of zeros, whose every pixel has
    // activity 0 (context 0): MED pixels and tapped ones (S = 0, so t = 2048,
    // bucket 0, no negation) alike code in context 0.
    const Case cases[] = {
        {"every table", 0x28, {}, "<no exception>"},
        {"every table, with the mask", 0x38, {}, "<no exception>"},
        {"buckets 1 to 3 of context 0 unused", 0x28, {1, 2, 3}, "<no exception>"},
        {"bucket 0 of context 0 unused", 0x28, {0}, "Corrupt RYK: compact block codes a pixel in an unused context"},
        {"the valid runs' context 56 unused", 0x38, {56}, "Corrupt RYK: invalid compact NoData run"},
        {"context 32, a run's without the fraction, unused", 0x38, {32, 33}, "<no exception>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(block_error(block_of(c.options, c.unused), 9, 8), c.message);
    }
    // Cut anywhere, a real block with the fraction contexts and the mask.
    const IntGrid grid = hills(64, 48, 10.0, true);
    std::vector<uint8_t> block;
    ryk::compact::encode_superblock(grid, block, ryk::compact::kStaticFormat, 0x38);
    expect_every_cut_refused(block, 64, 48);
}

// The cliff switch (option 0x40): its context byte, after the taps, must be
// 1 to 31; a block cut before it, or anywhere, is refused; a block read
// without the option, or with it where it was not coded, does not decode as
// coded. On a levelled coast, where the encoder switches.
TEST(CompactCorrupt, CliffContextsOutOfRangeAreRefused) {
    IntGrid grid = hills(64, 48, 10.0, true);
    for (int32_t& v : grid.values) v = v < 3000 ? 0 : v;
    const auto decode = [&grid](std::vector<uint8_t> const& block) {
        IntGrid back;
        back.width = grid.width;
        back.height = grid.height;
        back.values.resize(grid.values.size());
        back.nodata_mask.resize(back.values.size());
        return error_of([&] { ryk::compact::decode_superblock(block.data(), block.size(), back); });
    };
    std::vector<uint8_t> block;
    ryk::compact::encode_superblock(grid, block, ryk::compact::kStaticFormat, 0x58);
    ASSERT_EQ(block[1], 0x58);
    const std::size_t at = 2 + ryk::compact::kTapBytes;
    ASSERT_EQ(decode(block), "<no exception>");
    struct Case {
        uint8_t context;
        const char* message;
    };
    const Case cases[] = {
        {0, "Corrupt RYK: invalid compact cliff context 0"},
        {32, "Corrupt RYK: invalid compact cliff context 32"},
        {255, "Corrupt RYK: invalid compact cliff context 255"},
    };
    for (const auto& c : cases) {
        auto bytes = block;
        bytes[at] = c.context;
        EXPECT_EQ(decode(bytes), c.message);
    }
    EXPECT_EQ(decode(std::vector<uint8_t>(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(at))),
              "Corrupt RYK: compact block ends before its cliff context");
    expect_every_cut_refused(block, grid.width, grid.height);
    for (const uint8_t options : {uint8_t{0x18}, uint8_t{0x78}}) {
        auto bytes = block;
        bytes[1] = options;
        EXPECT_TRUE(is_corrupt_message(decode(bytes))) << decode(bytes);
    }
}

// Format 23 with the NoData mask: a run the row cannot hold, a run in a
// context no run used, a block cut inside its runs. The blocks are made
// here (one_token_block).
TEST(CompactCorrupt, NoDataRunsOutsideTheirRowAreRefused) {
    namespace codes = ryk::compact::codes;
    // A block of format 23 with the mask option whose run contexts (32, 33)
    // code only `valid_run` and `nodata_run` (tokens; 72 = unused context),
    // and whose pixel contexts code only 0s.
    const auto block_of = [](uint32_t valid_run, uint32_t nodata_run, std::vector<uint8_t> const& raw = {}) {
        std::vector<uint32_t> tokens(codes::kContexts, 0);
        tokens.push_back(valid_run);
        tokens.push_back(nodata_run);
        return one_token_block({23, 0x10}, tokens, raw);
    };
    struct Case {
        const char* what;
        uint32_t valid_run, nodata_run;
        const char* message;
    };
    // Row 0's reference is the width: u = 2 (d = 1) ends a valid run past the
    // row; u = 1 (d = -1) ends it one short, and then a NoData run of u = 2
    // past the row.
    const Case cases[] = {
        {"a valid run past the row", 2, 0, "Corrupt RYK: invalid compact NoData run"},
        {"a NoData run past the row", 1, 2, "Corrupt RYK: invalid compact NoData run"},
        {"a NoData run of no pixel", 1, 1, "Corrupt RYK: invalid compact NoData run"},
        {"an unused params for valid runs", codes::kTokens, 0, "Corrupt RYK: invalid compact NoData run"},
        {"an unused params for NoData runs", 1, codes::kTokens, "Corrupt RYK: invalid compact NoData run"},
        {"rows that decode", 0, 0, "<no exception>"},
        {"rows of NoData that decode", 1, 0, "<no exception>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(block_error(block_of(c.valid_run, c.nodata_run), 9, 4), c.message);
    }
    // An empty NoData run after the empty first run of a row: d = -w for
    // both, u = 2 w - 1, a direct token in a row of 7 (which reads no bit: a
    // decoder that took it would go round for ever), token 16 and the raw
    // bits 001 in a row of 9.
    EXPECT_EQ(block_error(block_of(13, 13), 7, 2), "Corrupt RYK: invalid compact NoData run");
    EXPECT_EQ(block_error(block_of(16, 16, {0x09}), 9, 2), "Corrupt RYK: invalid compact NoData run");
    // A real block cut anywhere inside it.
    IntGrid grid = hills(64, 48, 10.0, true);
    std::vector<uint8_t> block;
    ryk::compact::encode_superblock(grid, block, ryk::compact::kStaticFormat, 0x10);
    expect_every_cut_refused(block, 64, 48);
}

// Format 23 with the flat runs: a run past its row, one that ends before it
// starts, one in a context no run used; a run of no pixel (its pixel is then
// decoded as any other, so the decoder moves on). Made as the NoData runs
// above: the pixels code only 0s, the flat runs only `run` (a token; 72 =
// unused context). In row 0 every pixel with W's residual 0 is flat, and a
// run's reference is the end of the row.
TEST(CompactCorrupt, FlatRunsOutsideTheirRowAreRefused) {
    namespace codes = ryk::compact::codes;
    const auto block_of = [](uint32_t run) {
        std::vector<uint32_t> tokens(codes::kContexts, 0);
        tokens.push_back(run);
        return one_token_block({23, 0x80}, tokens);
    };
    struct Case {
        const char* what;
        uint32_t run, width;
        const char* message;
    };
    const Case cases[] = {
        {"a run past the row (d = 1)", 2, 9, "Corrupt RYK: invalid compact flat run"},
        {"a run ending before it starts (d = -8 in a row of 7)", 15, 7, "Corrupt RYK: invalid compact flat run"},
        {"a run of no pixel, then one ending before it starts (d = -7)", 13, 7,
         "Corrupt RYK: invalid compact flat run"},
        {"an unused context for flat runs", codes::kTokens, 9, "Corrupt RYK: invalid compact flat run"},
        {"runs of whole rows", 0, 9, "<no exception>"},
        {"runs of all but a row's last pixel (d = -1)", 1, 9, "<no exception>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(block_error(block_of(c.run), c.width, 4), c.message);
    }
    // Real blocks cut anywhere inside them: a levelled coast, with and without holes.
    for (const bool holes : {false, true}) {
        IntGrid grid = hills(64, 48, 10.0, holes);
        for (int32_t& v : grid.values) v = v < 3000 ? 0 : v;
        std::vector<uint8_t> block;
        const int options = holes ? 0xD8 : 0xA8;
        ryk::compact::encode_superblock(grid, block, ryk::compact::kStaticFormat, options);
        ASSERT_EQ(block[1], options);
        expect_every_cut_refused(block, 64, 48);
    }
}

TEST(CompactCorrupt, TrailingBytesAndUnknownFormatAreCaught) {
    const auto original = sample_file(true, CompactTune::kSmall, true);
    auto reader = reader_of(original);
    const auto& e = reader->entries[0];
    for (uint8_t format : {uint8_t{24}, uint8_t{255}}) {  // 0 to 23 are defined
        auto bytes = original;
        bytes[e.offset] = format;
        patch_entry(bytes, 0, e.size);
        EXPECT_EQ(decode_error(bytes), "Corrupt RYK: unknown compact block format " + std::to_string(format));
    }
    // Format 22's options: weighting 3 and the reserved bits 6 and 7 are refused.
    ASSERT_EQ(original[e.offset], 22);
    for (uint8_t options : {uint8_t{0x03}, uint8_t{0x23}, uint8_t{0x40}, uint8_t{0x80}, uint8_t{0xFF}}) {
        auto bytes = original;
        bytes[e.offset + 1] = options;
        patch_entry(bytes, 0, e.size);
        EXPECT_EQ(decode_error(bytes), "Corrupt RYK: invalid compact block options " + std::to_string(options));
    }
    {
        auto bytes = original;
        patch_entry(bytes, 0, 1);
        EXPECT_EQ(decode_error(bytes), "Corrupt RYK: compact block ends before its options");
    }
    {
        // The block claims one more byte: the first byte of the next block.
        auto bytes = original;
        patch_entry(bytes, 0, e.size + 1);
        EXPECT_EQ(decode_error(bytes), "Corrupt RYK: compact block has 1 bytes after its last pixel");
    }
}

TEST(CompactCorrupt, EveryHeaderByteIsCovered) {
    const auto original = sample_file();
    const std::size_t context_at = 75;  // context_model, no WKT
    for (std::size_t at = 0; at < kHeaderBytes + 4; ++at) {
        for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
            SCOPED_TRACE(::testing::Message() << "byte " << at << " ^ " << int{flip});
            auto bytes = original;
            bytes[at] ^= flip;
            const std::string m = error_of([&] { reader_of(bytes); });
            if (at < 4) {
                EXPECT_EQ(m, "Invalid RYK magic signature");
            } else if (at == 4 || (at >= 55 && at < 59) || at == context_at || at == context_at + 1) {
                // flags (the header's length), the WKT length and the model
                // change how the rest is read; any corrupt-file message will do.
                EXPECT_TRUE(is_corrupt_message(m)) << m;
            } else {
                EXPECT_EQ(m, "Corrupt RYK: header checksum mismatch");
            }
        }
    }
}

TEST(CompactCorrupt, MisplacedMissingAndDoubledBlocks) {
    const auto original = sample_file();  // 600 x 520: four superblocks
    auto reader = reader_of(original);
    const std::size_t index_at = reader->header.index_offset + 4;
    auto set_u32 = [](std::vector<uint8_t>& bytes, std::size_t at, uint32_t v) {
        for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<uint8_t>(v >> (8 * b));
    };
    {
        auto bytes = original;
        set_u32(bytes, index_at + 0, 64);  // block 0 moved right: not at a superblock corner
        EXPECT_EQ(decode_error(bytes), "Corrupt RYK: compact block 0 is not a whole superblock of the grid");
    }
    {
        auto bytes = original;
        set_u32(bytes, index_at + 12, 511);  // block 0 one row short
        EXPECT_EQ(decode_error(bytes), "Corrupt RYK: compact block 0 is not a whole superblock of the grid");
    }
    {
        auto bytes = original;
        set_u32(bytes, index_at + 36 + 0, 0);  // block 1 claims superblock 0 as well
        set_u32(bytes, index_at + 36 + 8, 512);
        EXPECT_EQ(decode_error(bytes), "Corrupt RYK: two compact blocks for the superblock at 0, 0");
    }
    {
        // The index without its last entry (superblock 3): a region there has no block.
        auto bytes = original;
        set_u32(bytes, index_at - 4, static_cast<uint32_t>(reader->entries.size() - 1));
        EXPECT_EQ(error_of([&] { decode_region(bytes, 550, 515, 1, 1); }),
                  "Corrupt RYK: no block for the superblock at 512, 512");
        EXPECT_EQ(error_of([&] { decode_region(bytes, 0, 0, 1, 1); }), "<no exception>");
    }
}

TEST(CompactCorrupt, AnUnknownModelIsRefusedBeforeTheChecksum) {
    const IntGrid grid = hills(20, 20, 1.0, false);
    auto bytes = compact_file(grid);
    auto reader = reader_of(bytes);
    EXPECT_EQ(reader->entries[0].offset, reader->header.disk_size() + 4);
    bytes[75] = 3;
    EXPECT_EQ(error_of([&] { reader_of(bytes); }), "Corrupt RYK: invalid context model 3");
}

}  // namespace
