// Round trips through the compact coding model (context model 2): every valid
// pixel decodes to exactly the quantized value round(v / p), every NoData
// pixel to NoData, whatever the grid's size, values, mask, thread count or
// region, and the file's bytes do not depend on the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <initializer_list>
#include <span>
#include <vector>

#include "compact/block_layout.hpp"
#include "compact/static_block.hpp"
#include "compact/fitted_taps.hpp"
#include "compact/pixel_model.hpp"
#include "compact/value_stride.hpp"
#include "compact_support.hpp"
#include "analyzer/analyzer.hpp"
#include "api/blocks.hpp"
#include "ryk/api.hpp"
#include "compact/compact.hpp"
#include "ryk/io.hpp"
#include "test_support.hpp"

namespace {

using ryk::terrain::IntGrid;
using namespace ryk::test;

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

IntGrid filled(uint32_t w, uint32_t h, auto&& value) {
    IntGrid g;
    g.width = w;
    g.height = h;
    g.values.resize(std::size_t{w} * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) g.values[std::size_t{y} * w + x] = value(x, y);
    return g;
}

IntGrid random_grid(uint32_t w, uint32_t h, int64_t lo, int64_t hi, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int64_t> dist(lo, hi);
    return filled(w, h, [&](uint32_t, uint32_t) { return static_cast<int32_t>(dist(random)); });
}

IntGrid with_mask(IntGrid g, auto&& is_nodata) {
    g.nodata_mask.assign(g.values.size(), 0);
    for (uint32_t y = 0; y < g.height; ++y)
        for (uint32_t x = 0; x < g.width; ++x) g.nodata_mask[std::size_t{y} * g.width + x] = is_nodata(x, y) ? 1 : 0;
    return g;
}

// The grid with every valid value v replaced by offset + step * v; NoData
// values stay as they are, off the stride.
IntGrid on_stride(IntGrid g, int64_t step, int64_t offset) {
    for (std::size_t i = 0; i < g.values.size(); ++i)
        if (g.nodata_mask.empty() || g.nodata_mask[i] == 0) g.values[i] = static_cast<int32_t>(offset + step * g.values[i]);
    return g;
}

struct GridCase {
    const char* name;
    IntGrid grid;
};

using ryk::CompactTune;

// The block the encoder keeps of an adaptive block and the block of format
// 23 it prefers (`fast`) of one superblock, with `tune`; where `fast` is too
// large, the smallest format 23 block it passed over (`passed`, if any) may do.
std::vector<uint8_t> kept(const std::vector<uint8_t>& adaptive, const std::vector<uint8_t>& fast, CompactTune tune,
                          const std::vector<uint8_t>& passed = {}) {
    const std::size_t margin = tune == CompactTune::kBalanced ? adaptive.size() / ryk::compact::kStaticMargin : 0;
    if (tune == CompactTune::kFast || fast.size() <= adaptive.size() + margin) return fast;
    if (!passed.empty() && passed.size() < fast.size() && passed.size() <= adaptive.size() + margin) return passed;
    return adaptive;
}

// The block of format 23 the encoder keeps of `grid` with `tune` (against
// `adaptive`), from the blocks it codes with `found` (the taps, stride and
// mask it has) and more options: where at least 1/32 of the valid pixels
// are flat (context 0), the flat runs where they cost at most 8 bytes (none
// with the small tune), then every block with them; the
// fraction contexts where they make it smaller by more than 1/64 (at all
// with the small tune), the cliff switch (when `searched`) where it makes it
// smaller, MED alone where it is no larger.
std::vector<uint8_t> kept_static(IntGrid const& grid, std::vector<uint8_t> const& adaptive, int found,
                                 bool searched, CompactTune tune) {
    const auto block = [&grid](int options) {
        std::vector<uint8_t> out;
        ryk::compact::encode_superblock(grid, out, ryk::compact::kStaticFormat, options);
        return out;
    };
    const bool fits = (found & 0x08) != 0;
    std::vector<uint8_t> fast = block(found), passed;
    int options = found;
    const auto taps = fits ? ryk::compact::fit_taps(grid, grid.values.data()) : std::nullopt;
    ryk::compact::StaticOptions plain;
    plain.masked = (found & 0x10) != 0;
    std::vector<uint8_t> scratch;
    const std::size_t flat_pixels = ryk::compact::encode_static_block(
        grid, (found & 0x04) != 0 ? ryk::compact::find_stride(grid) : std::nullopt, taps ? &*taps : nullptr, plain,
        scratch);
    EXPECT_EQ(scratch, fast);
    const auto valid = static_cast<std::size_t>(
        std::count(grid.nodata_mask.begin(), grid.nodata_mask.end(), 0) +
        (grid.nodata_mask.empty() ? static_cast<std::ptrdiff_t>(grid.values.size()) : 0));
    if (auto flat = block(found | 0x80);
        flat_pixels * 32 >= valid && flat.size() <= fast.size() + (tune == CompactTune::kSmall ? 0 : 8)) {
        passed.swap(fast);
        fast.swap(flat);
        options |= 0x80;
    }
    if (fits) {
        auto fraction = block(options | 0x20);
        const std::size_t margin = tune == CompactTune::kSmall ? 0 : fast.size() / 64;
        if (fraction.size() + margin < fast.size()) {
            fast.swap(fraction);
            options |= 0x20;
        } else if (passed.empty() || fraction.size() < passed.size()) {
            passed.swap(fraction);
        }
        if (searched) {
            auto cliff = block(options | 0x40);
            if (cliff.size() < fast.size()) fast.swap(cliff);
        }
        if (auto med = block(options & ~0x28); med.size() <= fast.size()) fast.swap(med);
    }
    return kept(adaptive, fast, tune, passed);
}

// Whether `chosen` is the block the encoder may keep of `grid` (as coded
// with `found`, the taps and the stride and mask it has, weighed against
// `adaptive`): the cliff switch searched, or not where its first context
// does not pay.
bool chosen_static(std::vector<uint8_t> const& chosen, std::vector<uint8_t> const& adaptive, IntGrid const& grid,
                   int found, CompactTune tune) {
    if (chosen == kept_static(grid, adaptive, found, true, tune)) return true;
    return (chosen[1] & 0x40) == 0 && chosen == kept_static(grid, adaptive, found, false, tune);
}

// Sizes, values and masks that stress the edges of the model: tiny and thin
// grids, partial superblocks, the whole int32 range (residuals that wrap),
// masks that start with NoData or cover everything.
std::vector<GridCase> grid_cases() {
    std::vector<GridCase> cases;
    cases.push_back({"1x1", filled(1, 1, [](uint32_t, uint32_t) { return 1234; })});
    cases.push_back({"1x1 INT32_MIN", filled(1, 1, [](uint32_t, uint32_t) { return kMin; })});
    cases.push_back({"1x700 row", hills(700, 1, 10.0, false)});
    cases.push_back({"700x1 column", hills(1, 700, 10.0, false)});
    cases.push_back({"513x3", hills(513, 3, 100.0, false)});
    cases.push_back({"3x513 with NoData", hills(3, 513, 100.0, true)});
    cases.push_back({"1100x600 hills at 0.01", hills(1100, 600, 100.0, false)});
    cases.push_back({"600x530 hills with NoData", hills(600, 530, 1.0, true)});
    cases.push_back({"constant", filled(70, 40, [](uint32_t, uint32_t) { return -5; })});
    cases.push_back({"alternating extremes", filled(37, 29, [](uint32_t x, uint32_t y) { return (x + y) % 2 ? kMin : kMax; })});
    cases.push_back({"full int32 range", random_grid(64, 50, kMin, kMax, 3)});
    cases.push_back({"near the top", random_grid(40, 40, kMax - 3, kMax, 4)});
    cases.push_back({"near the bottom", random_grid(40, 40, kMin, kMin + 3, 5)});
    cases.push_back({"first pixel NoData", with_mask(hills(30, 20, 1.0, false), [](uint32_t x, uint32_t y) { return x + y == 0; })});
    cases.push_back({"all NoData", with_mask(hills(30, 20, 1.0, false), [](uint32_t, uint32_t) { return true; })});
    cases.push_back({"NoData with extremes", with_mask(random_grid(50, 50, kMin, kMax, 6), [](uint32_t x, uint32_t y) { return (x * y) % 3 == 0; })});
    cases.push_back({"empty mask vector", hills(20, 20, 1.0, false)});
    // Values on a common stride: coded as quotients where that pays.
    cases.push_back({"hills on a stride of 10 with NoData off it", on_stride(hills(200, 150, 10.0, true), 10, 3)});
    cases.push_back({"negative values on a stride of 7", on_stride(random_grid(40, 30, -1000, 1000, 8), 7, -2)});
    cases.push_back({"a stride of 3 at both ends of int32", filled(30, 20, [](uint32_t x, uint32_t y) {
                         return (x + y) % 2 ? kMax - 3 * static_cast<int32_t>(x) : kMin + 3 * static_cast<int32_t>(y);
                     })});
    cases.push_back({"two values 1000 apart", filled(3, 1, [](uint32_t x, uint32_t) { return x == 1 ? 1000 : 0; })});
    return cases;
}

TEST(CompactRoundTrip, SuperblockAndFileRoundTripsAreExact) {
    for (const auto& c : grid_cases()) {
        SCOPED_TRACE(c.name);
        const auto bytes = compact_file(c.grid);
        const IntGrid back = decode_whole(bytes);
        expect_same_pixels(c.grid, back);
        // NoData pixels of a grid with no mask decode as valid.
        if (c.grid.nodata_mask.empty()) {
            for (uint8_t m : back.nodata_mask) ASSERT_EQ(m, 0);
        }
    }
}

// Every numbered block format and every valid options byte of format 22,
// forced, round-trip every grid that fits one superblock (the strided ones
// every grid whose valid values lie on a common stride, and they refuse the
// others; the fitted ones with zero weights where too few pixels fit them).
// The encoder writes format 22 with the refined exponent, the row fill where
// the superblock has NoData (or format 23, weighed against it), and each weighting with and without the stride
// (where there is one) and the gentle weighting with the taps (where they
// fit): the smallest of them (the lowest options on a tie) where it tries
// them all, and the gentle weighting with the stride and the taps it has
// where the superblock is too large to try.
TEST(CompactRoundTrip, EveryBlockFormatAndTheChoiceBetweenThem) {
    namespace option = ryk::compact::option;
    using ryk::compact::BlockLayout;
    using ryk::compact::kAdaptiveFormat;
    struct Forced {
        int format, options;
        BlockLayout layout;
    };
    std::vector<Forced> forced;
    for (uint8_t f = 0; f < kAdaptiveFormat; ++f) forced.push_back({f, 0, ryk::compact::layout_of_format(f)});
    for (int o = 0; o < 256; ++o)
        if (const auto layout = ryk::compact::layout_of_options(static_cast<uint8_t>(o))) forced.push_back({kAdaptiveFormat, o, *layout});
    ASSERT_EQ(forced.size(), 22u + 3 * 16);
    for (const auto& c : grid_cases()) {
        if (c.grid.width > 512 || c.grid.height > 512) continue;
        SCOPED_TRACE(c.name);
        const bool fits = ryk::compact::fit_taps(c.grid, c.grid.values.data()).has_value();
        const bool has_stride = ryk::compact::find_stride(c.grid).has_value();
        const bool has_nodata = std::count(c.grid.nodata_mask.begin(), c.grid.nodata_mask.end(), 1) > 0;
        const int always = option::kRefinedExponent | (has_nodata ? option::kRowFill : 0);
        std::vector<uint8_t> smallest;
        for (const auto& f : forced) {
            SCOPED_TRACE(::testing::Message() << "format " << f.format << ", options " << f.options);
            std::vector<uint8_t> block;
            if (f.layout.strided && !has_stride) {
                EXPECT_THROW(ryk::compact::encode_superblock(c.grid, block, f.format, f.options), std::invalid_argument);
                continue;
            }
            ryk::compact::encode_superblock(c.grid, block, f.format, f.options);
            ASSERT_EQ(block[0], f.format);
            if (f.format == kAdaptiveFormat) {
                ASSERT_EQ(block[1], f.options);
            }
            IntGrid back;
            back.width = c.grid.width;
            back.height = c.grid.height;
            back.values.resize(c.grid.values.size());
            back.nodata_mask.resize(c.grid.values.size());
            ryk::compact::decode_superblock(block.data(), block.size(), back);
            expect_same_pixels(c.grid, back);
            const int extra = f.options & ~(always | option::kWeighting);
            const bool written = f.format == kAdaptiveFormat && (f.options & always) == always &&
                                 (extra & ~(option::kStride | option::kTaps)) == 0 &&
                                 (fits || (extra & option::kTaps) == 0) &&
                                 ((extra & option::kTaps) == 0 || (f.options & option::kWeighting) == 0);
            if (written && (smallest.empty() || block.size() < smallest.size())) smallest = block;
        }
        // Format 23 codes every grid, with the NoData mask where it has
        // NoData, the stride and the taps where they are found and fit, and
        // the flat runs and the fraction contexts with the taps (where they
        // pay, kept_static),
        // and the encoder keeps it unless the smallest adaptive block is
        // smaller by more than 1/kStaticMargin (balanced), smaller at all
        // (small), or always (fast). The fraction contexts need the taps.
        for (int o = 0; o < 0x100; o += 4) {
            SCOPED_TRACE(::testing::Message() << "format 23, options " << o);
            std::vector<uint8_t> block;
            if ((has_nodata && (o & 0x10) == 0) || ((o & 0x04) != 0 && !has_stride) || ((o & 0x60) != 0 && (o & 0x08) == 0)) {
                EXPECT_THROW(ryk::compact::encode_superblock(c.grid, block, ryk::compact::kStaticFormat, o),
                             std::invalid_argument);
                continue;
            }
            ryk::compact::encode_superblock(c.grid, block, ryk::compact::kStaticFormat, o);
            ASSERT_EQ(block[0], ryk::compact::kStaticFormat);
            ASSERT_EQ(block[1], o);
            IntGrid back;
            back.width = c.grid.width;
            back.height = c.grid.height;
            back.values.resize(c.grid.values.size());
            back.nodata_mask.resize(c.grid.values.size(), 1);
            ryk::compact::decode_superblock(block.data(), block.size(), back);
            expect_same_pixels(c.grid, back);
        }
        const int found = (has_stride ? 0x04 : 0) | (fits ? 0x08 : 0) | (has_nodata ? 0x10 : 0);
        for (const CompactTune tune : {CompactTune::kBalanced, CompactTune::kSmall, CompactTune::kFast}) {
            SCOPED_TRACE(::testing::Message() << "tune " << static_cast<int>(tune));
            std::vector<uint8_t> chosen;
            ryk::compact::encode_superblock(c.grid, chosen, ryk::compact::kChooseFormat, 0, tune);
            EXPECT_TRUE(chosen_static(chosen, smallest, c.grid, found, tune));
            // Where its first cliff context does not pay, the encoder
            // searches no further: the block is then the one without the
            // cliff switch.
            if (chosen[0] == ryk::compact::kStaticFormat && (chosen[1] & 0x40) != 0) {
                EXPECT_EQ(chosen, kept_static(c.grid, smallest, found, true, tune));
            }
        }
    }
    const IntGrid large = hills(300, 300, 1.0, true);  // 90000 pixels: not tried
    ASSERT_TRUE(ryk::compact::fit_taps(large, large.values.data()).has_value());
    const int large_options = option::kRefinedExponent | option::kRowFill | option::kTaps;
    std::vector<uint8_t> chosen, fitted, large_fast;
    ryk::compact::encode_superblock(large, chosen, ryk::compact::kChooseFormat, 0, CompactTune::kSmall);
    ryk::compact::encode_superblock(large, fitted, kAdaptiveFormat, large_options);
    ryk::compact::encode_superblock(large, large_fast, ryk::compact::kStaticFormat, 0x18);
    EXPECT_TRUE(chosen_static(chosen, fitted, large, 0x18, CompactTune::kSmall));
    EXPECT_THROW(ryk::compact::encode_superblock(large, chosen, ryk::compact::kStaticFormat + 1), std::invalid_argument);
    EXPECT_THROW(ryk::compact::encode_superblock(large, chosen, ryk::compact::kStaticFormat, 0x08), std::invalid_argument);
    EXPECT_THROW(ryk::compact::encode_superblock(large, chosen, ryk::compact::kStaticFormat, 0x20), std::invalid_argument);
    EXPECT_THROW(ryk::compact::encode_superblock(large, chosen, kAdaptiveFormat, 3), std::invalid_argument);
    EXPECT_THROW(ryk::compact::encode_superblock(large, chosen, kAdaptiveFormat, 0x40), std::invalid_argument);
    EXPECT_THROW(ryk::compact::encode_superblock(large, chosen, 6, option::kTaps), std::invalid_argument);
    // On a stride of 25 with offset 18, the quotients are the grid's values
    // minus 1: the block costs what the grid's does, plus the stride's 8 bytes.
    const IntGrid large_strided = on_stride(large, 25, -7);
    std::vector<uint8_t> strided, forced_strided, strided_fast;
    ryk::compact::encode_superblock(large_strided, strided, ryk::compact::kChooseFormat, 0, CompactTune::kSmall);
    ryk::compact::encode_superblock(large_strided, forced_strided, kAdaptiveFormat, large_options | option::kStride);
    ryk::compact::encode_superblock(large_strided, strided_fast, ryk::compact::kStaticFormat, 0x1C);
    EXPECT_TRUE(chosen_static(strided, forced_strided, large_strided, 0x1C, CompactTune::kSmall));
    EXPECT_NEAR(static_cast<double>(forced_strided.size()), static_cast<double>(fitted.size() + 8), 8.0);
    EXPECT_NEAR(static_cast<double>(strided_fast.size()), static_cast<double>(large_fast.size() + 8), 8.0);
    // Without NoData, the row fill would change nothing: it is left out of
    // the adaptive block, which the block of format 23 is weighed against.
    const IntGrid large_full = hills(300, 300, 1.0, false);
    std::vector<uint8_t> full, adaptive;
    ryk::compact::encode_superblock(large_full, full);
    ryk::compact::encode_superblock(large_full, adaptive, kAdaptiveFormat, option::kRefinedExponent | option::kTaps);
    EXPECT_TRUE(chosen_static(full, adaptive, large_full, 0x08, CompactTune::kBalanced));
    // Every fourth column NoData: no pixel has all its taps, so the large
    // superblock gets the gentle weighting alone.
    const IntGrid striped = with_mask(hills(300, 300, 1.0, false), [](uint32_t x, uint32_t) { return x % 4 == 0; });
    ASSERT_FALSE(ryk::compact::fit_taps(striped, striped.values.data()).has_value());
    std::vector<uint8_t> striped_adaptive, striped_fast, striped_chosen;
    ryk::compact::encode_superblock(striped, striped_adaptive, kAdaptiveFormat, option::kRefinedExponent | option::kRowFill);
    ryk::compact::encode_superblock(striped, striped_fast, ryk::compact::kStaticFormat, 0x10);
    ryk::compact::encode_superblock(striped, striped_chosen);
    EXPECT_EQ(striped_chosen, kept(striped_adaptive, striped_fast, CompactTune::kBalanced));
}

TEST(CompactRoundTrip, OneBlockPerSuperblockAndBytesIndependentOfThreads) {
    const IntGrid grid = hills(1100, 600, 100.0, true);
    const auto one = compact_file(grid, 1);
    const auto three = compact_file(grid, 3);
    EXPECT_EQ(one, three);
    auto reader = reader_of(one);
    EXPECT_EQ(reader->header.context_model, 2);
    ASSERT_EQ(reader->entries.size(), 6u);  // 3 x 2 superblocks
    for (const auto& e : reader->entries) {
        EXPECT_EQ(e.x % 512, 0u);
        EXPECT_EQ(e.y % 512, 0u);
        EXPECT_EQ(e.width, std::min(512u, 1100 - e.x));
        EXPECT_EQ(e.height, std::min(512u, 600 - e.y));
    }
    // The first block starts after the header and its 4-byte checksum.
    EXPECT_EQ(reader->entries[0].offset, reader->header.disk_size() + 4);
    expect_same_pixels(decode_whole(one, 1), decode_whole(one, 3));
}

// Format 23 with the NoData mask (option 0x10), alone and with the stride
// and the taps, round-trips masks that stress its runs: NoData along every
// edge of the superblock, rows that start or end with NoData, a mask that
// changes at every pixel, a single valid pixel, no valid pixel, no NoData
// pixel, on odd sizes; a decode stopped after some rows gives those rows.
// The values under the mask are the decoder's fill: the row fill from the
// row's nearest valid pixel where the row has one.
// A disc of radius r around (cx, cy), as a mask.
auto circle(uint32_t cx, uint32_t cy, uint32_t r) {
    return [=](uint32_t x, uint32_t y) {
        const int64_t dx = int64_t{x} - cx, dy = int64_t{y} - cy;
        return dx * dx + dy * dy < int64_t{r} * r;
    };
}

// Decodes the first `rows` rows of `block`, made of `grid`, into a grid
// prefilled with 77 and mask 2: those rows must equal `grid`'s, the others be
// left as they were.
IntGrid decode_first_rows(std::vector<uint8_t> const& block, IntGrid const& grid, uint32_t rows) {
    IntGrid back;
    back.width = grid.width;
    back.height = grid.height;
    back.values.assign(grid.values.size(), 77);
    back.nodata_mask.assign(grid.values.size(), 2);
    ryk::compact::decode_superblock(block.data(), block.size(), back, rows);
    const std::size_t decoded = std::size_t{rows} * grid.width;
    IntGrid top = grid, top_back = back;
    top.height = top_back.height = rows;
    top.values.resize(decoded);
    top.nodata_mask.resize(decoded, 0);
    top_back.values.resize(decoded);
    top_back.nodata_mask.resize(decoded);
    expect_same_pixels(top, top_back);
    EXPECT_TRUE(std::all_of(back.nodata_mask.begin() + static_cast<std::ptrdiff_t>(decoded), back.nodata_mask.end(),
                            [](uint8_t m) { return m == 2; }));
    return back;
}

TEST(CompactRoundTrip, StaticBlocksWithTheNoDataMask) {
    const GridCase cases[] = {
        {"edges of a 512 x 512 superblock", with_mask(hills(512, 512, 10.0, false), [](uint32_t x, uint32_t y) {
             return x == 0 || y == 0 || x == 511 || y == 511 || (x > 500 && y % 3 == 0);
         })},
        {"holes in 203 x 157", with_mask(hills(203, 157, 10.0, false), circle(60, 70, 25))},
        {"rows starting and ending with NoData", with_mask(hills(101, 99, 10.0, false), [](uint32_t x, uint32_t y) {
             return x < y % 7 || x + y % 5 >= 100;
         })},
        {"a checkerboard", with_mask(hills(33, 17, 10.0, false), [](uint32_t x, uint32_t y) { return (x + y) % 2 == 0; })},
        {"a single valid pixel, the last", with_mask(hills(33, 17, 10.0, false), [](uint32_t x, uint32_t y) { return x + y < 32 + 16; })},
        {"a single valid pixel, the first", with_mask(hills(5, 3, 10.0, false), [](uint32_t x, uint32_t y) { return x + y > 0; })},
        {"all NoData", with_mask(hills(7, 9, 10.0, false), [](uint32_t, uint32_t) { return true; })},
        {"no NoData", with_mask(hills(31, 13, 10.0, false), [](uint32_t, uint32_t) { return false; })},
        {"one column", with_mask(hills(1, 40, 10.0, false), [](uint32_t, uint32_t y) { return y % 3 == 1; })},
        {"extremes", with_mask(random_grid(50, 50, kMin, kMax, 6), [](uint32_t x, uint32_t y) { return (x * y) % 3 == 0; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool has_stride = ryk::compact::find_stride(on_stride(c.grid, 10, 3)).has_value();
        for (const int options : {0x10, 0x14, 0x18, 0x1C}) {
            SCOPED_TRACE(::testing::Message() << "options " << options);
            const IntGrid grid = (options & 0x04) != 0 ? on_stride(c.grid, 10, 3) : c.grid;
            if ((options & 0x04) != 0 && !has_stride) continue;
            std::vector<uint8_t> block;
            ryk::compact::encode_superblock(grid, block, ryk::compact::kStaticFormat, options);
            ASSERT_EQ(block[1], options);
            for (const uint32_t rows : {grid.height / 2, grid.height}) {
                const IntGrid back = decode_first_rows(block, grid, rows);
                // A NoData pixel between valid ones of its row holds the
                // nearer one's value (the left one on a tie).
                for (uint32_t y = 0; y < rows; ++y) {
                    const std::size_t at = std::size_t{y} * grid.width;
                    for (uint32_t x = 1; x + 1 < grid.width; ++x) {
                        if (back.nodata_mask[at + x] != 0 && back.nodata_mask[at + x - 1] == 0 &&
                            back.nodata_mask[at + x + 1] == 0) {
                            ASSERT_EQ(back.values[at + x], back.values[at + x - 1]) << x << ", " << y;
                        }
                    }
                }
            }
        }
    }
}

// Hills levelled to sea level: every value below `level` becomes 0, cliffs
// from the terrain down to 0 along the coast.
IntGrid levelled(IntGrid g, int32_t level) {
    for (int32_t& v : g.values) v = v < level ? 0 : v;
    return g;
}

// Each case's grid coded in format 23 with each of `options` (the grid on a
// stride of 10 with the stride option, where it has one; options without the
// mask skipped where it has NoData) decodes to the grid, whole and stopped
// halfway.
void expect_static_round_trips(std::span<const GridCase> cases, std::initializer_list<int> options) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool has_nodata = std::count(c.grid.nodata_mask.begin(), c.grid.nodata_mask.end(), 1) > 0;
        const bool has_stride = ryk::compact::find_stride(on_stride(c.grid, 10, 3)).has_value();
        for (const int o : options) {
            SCOPED_TRACE(::testing::Message() << "options " << o);
            if (has_nodata && (o & 0x10) == 0) continue;
            if ((o & 0x04) != 0 && !has_stride) continue;
            const IntGrid grid = (o & 0x04) != 0 ? on_stride(c.grid, 10, 3) : c.grid;
            std::vector<uint8_t> block;
            ryk::compact::encode_superblock(grid, block, ryk::compact::kStaticFormat, o);
            ASSERT_EQ(block[0], ryk::compact::kStaticFormat);
            ASSERT_EQ(block[1], o);
            for (const uint32_t rows : {grid.height / 2, grid.height}) decode_first_rows(block, grid, rows);
        }
    }
}

// Format 23 with the fraction contexts (option 0x20) or the cliff switch
// (0x40) or both (with the taps), alone and with the stride and the NoData
// mask, round-trips grids whose edges and widths leave few pixels or none to
// the taps (6 columns: none; 7: one a row; 4 rows: the last row only), odd
// sizes, holes, cliffs, and values at both ends of int32 (residuals that
// wrap, negated, and MED and the taps far apart); a decode stopped after some
// rows gives those rows. Without the taps the options are refused.
TEST(CompactRoundTrip, StaticBlocksWithTheFractionContexts) {
    const GridCase cases[] = {
        {"hills 512 x 512", hills(512, 512, 10.0, false)},
        {"hills 203 x 157 with holes", with_mask(hills(203, 157, 1.0, false), circle(60, 70, 25))},
        {"6 columns", hills(6, 300, 10.0, false)},
        {"7 columns", hills(7, 300, 10.0, false)},
        {"4 rows", hills(300, 4, 10.0, false)},
        {"3 rows", hills(300, 3, 10.0, false)},
        {"1 x 1", filled(1, 1, [](uint32_t, uint32_t) { return kMin; })},
        {"extremes with NoData", with_mask(random_grid(50, 50, kMin, kMax, 6), [](uint32_t x, uint32_t y) {
             return (x * y) % 3 == 0;
         })},
        {"alternating extremes", filled(37, 29, [](uint32_t x, uint32_t y) { return (x + y) % 2 ? kMin : kMax; })},
        {"levelled hills 300 x 211", levelled(hills(300, 211, 10.0, false), 3000)},
        {"levelled hills with holes", with_mask(levelled(hills(257, 190, 10.0, false), 3000), circle(100, 90, 30))},
    };
    expect_static_round_trips(cases, {0x28, 0x2C, 0x38, 0x3C, 0x48, 0x4C, 0x58, 0x5C, 0x68, 0x6C, 0x78, 0x7C});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const int options : {0x20, 0x24, 0x30, 0x34, 0x40, 0x44, 0x50, 0x54, 0x60, 0x74}) {
            std::vector<uint8_t> block;
            EXPECT_THROW(ryk::compact::encode_superblock(c.grid, block, ryk::compact::kStaticFormat, options | 0x10),
                         std::invalid_argument)
                << options;
        }
    }
}

// Format 23 with the flat runs (option 0x80), alone and with every other
// option, round-trips flat spots at every place a run can start or end: a
// constant grid, terraces whose steps fall on the columns where the taps
// start and stop (3 and w - 3) and on the edges, a levelled coast (runs
// across the taps' columns, into and out of cliffs), holes that cut runs,
// rows of one or two pixels, values at both ends of int32; a decode stopped
// after some rows gives those rows.
TEST(CompactRoundTrip, StaticBlocksWithFlatRuns) {
    const auto terraces = [](uint32_t w, uint32_t h) {
        return filled(w, h, [w](uint32_t x, uint32_t y) {
            const uint32_t step = y % 5 == 0 ? 3 : y % 5 == 1 ? w - 3 : y % 5 == 2 ? 0 : y % 5 == 3 ? w - 1 : w / 2;
            return static_cast<int32_t>((x >= step ? 7 : 0) + y / 9);
        });
    };
    const GridCase cases[] = {
        {"constant 512 x 512", filled(512, 512, [](uint32_t, uint32_t) { return 1234; })},
        {"terraces 40 x 61", terraces(40, 61)},
        {"terraces with holes", with_mask(terraces(37, 50), circle(18, 25, 9))},
        {"levelled hills 300 x 211", levelled(hills(300, 211, 10.0, false), 3000)},
        {"levelled hills with holes", with_mask(levelled(hills(257, 190, 10.0, false), 3000), circle(100, 90, 30))},
        {"a checkerboard of holes on a flat", with_mask(filled(33, 17, [](uint32_t, uint32_t) { return 5; }),
                                                       [](uint32_t x, uint32_t y) { return (x + y) % 2 == 0; })},
        {"1 column", filled(1, 40, [](uint32_t, uint32_t y) { return static_cast<int32_t>(y / 10); })},
        {"2 columns", filled(2, 40, [](uint32_t x, uint32_t y) { return static_cast<int32_t>((x + y) / 10); })},
        {"1 x 1", filled(1, 1, [](uint32_t, uint32_t) { return kMin; })},
        {"flat extremes", filled(37, 29, [](uint32_t x, uint32_t y) { return (x / 9 + y / 7) % 2 ? kMin : kMax; })},
    };
    expect_static_round_trips(cases, {0x80, 0x84, 0x88, 0x90, 0x98, 0xA8, 0xC8, 0xD8, 0xE8, 0xF8, 0xFC});
}

// A flat spot decodes as a fill: on a coast levelled to sea level, where the
// sea is one run a row, the flat runs make the block smaller, and the
// encoder writes them; a constant superblock takes a few dozen bytes with
// them. On rough hills, where runs would be short and many, it writes none.
TEST(CompactRoundTrip, TheEncoderWritesFlatRunsWhereTheyPay) {
    const IntGrid coast = levelled(hills(512, 512, 10.0, false), 3000);
    std::vector<uint8_t> without, with, chosen;
    ryk::compact::encode_superblock(coast, without, ryk::compact::kStaticFormat, 0x08);
    ryk::compact::encode_superblock(coast, with, ryk::compact::kStaticFormat, 0x88);
    EXPECT_LT(with.size(), without.size());
    ryk::compact::encode_superblock(coast, chosen);
    ASSERT_EQ(chosen[0], ryk::compact::kStaticFormat);
    EXPECT_EQ(chosen[1] & 0x80, 0x80);
    std::vector<uint8_t> constant;
    ryk::compact::encode_superblock(filled(512, 512, [](uint32_t, uint32_t) { return 1234; }), constant,
                                    ryk::compact::kStaticFormat, 0x80);
    EXPECT_LT(constant.size(), 100u);
    chosen.clear();
    ryk::compact::encode_superblock(hills(512, 512, 100.0, false), chosen);
    EXPECT_FALSE(chosen[0] == ryk::compact::kStaticFormat && (chosen[1] & 0x80) != 0);
}

// Where the taps' sum falls between two whole numbers, the fraction
// contexts pay: a plane sloping 0.3 and 0.45 units a pixel, rounded, has
// residuals of 0 and one unit towards the exact value, which the fraction
// tells apart; the encoder then writes them (where it writes format 23). On the hills at
// 0.01, where residuals are many units, they save too little to be written.
TEST(CompactRoundTrip, TheFractionContextsPayOnFractionalSlopes) {
    const IntGrid plane = filled(400, 300, [](uint32_t x, uint32_t y) {
        return static_cast<int32_t>(std::lround(0.3 * x + 0.45 * y + 3.0 * std::sin(x / 40.0)));
    });
    std::vector<uint8_t> plain, fraction;
    ryk::compact::encode_superblock(plane, plain, ryk::compact::kStaticFormat, 0x08);
    ryk::compact::encode_superblock(plane, fraction, ryk::compact::kStaticFormat, 0x28);
    EXPECT_LT(fraction.size() * 4, plain.size() * 3) << fraction.size() << " against " << plain.size();
    std::vector<uint8_t> fast;
    ryk::compact::encode_superblock(plane, fast, ryk::compact::kChooseFormat, 0, CompactTune::kFast);
    EXPECT_EQ(fast, fraction);
    const IntGrid rough = hills(300, 200, 100.0, false);
    std::vector<uint8_t> chosen;
    ryk::compact::encode_superblock(rough, chosen, ryk::compact::kChooseFormat, 0, CompactTune::kFast);
    EXPECT_EQ(chosen[1] & 0x20, 0);
}

// On a coast levelled to sea level the cliff switch pays: the taps, refitted
// without the cliffs, predict the terrain, MED the cliffs, a block smaller
// than with the taps everywhere or MED everywhere, which the encoder writes.
// On the hills, with no cliff, the encoder writes none.
TEST(CompactRoundTrip, TheCliffSwitchPaysOnALevelledCoast) {
    const IntGrid coast = levelled(hills(400, 300, 10.0, false), 3000);
    std::vector<uint8_t> taps, med, cliff;
    ryk::compact::encode_superblock(coast, taps, ryk::compact::kStaticFormat, 0x08);
    ryk::compact::encode_superblock(coast, med, ryk::compact::kStaticFormat, 0x00);
    ryk::compact::encode_superblock(coast, cliff, ryk::compact::kStaticFormat, 0x48);
    ASSERT_EQ(cliff[1], 0x48);
    EXPECT_TRUE(ryk::compact::valid_cliff_context(cliff[2 + ryk::compact::kTapBytes])) << int{cliff[2 + ryk::compact::kTapBytes]};
    EXPECT_LT(cliff.size() * 20, taps.size() * 19) << cliff.size() << " against " << taps.size();
    EXPECT_LT(cliff.size() * 50, med.size() * 49) << cliff.size() << " against " << med.size();
    std::vector<uint8_t> fast;
    ryk::compact::encode_superblock(coast, fast, ryk::compact::kChooseFormat, 0, CompactTune::kFast);
    EXPECT_EQ(fast[1] & 0x48, 0x48);
    EXPECT_LE(fast.size(), cliff.size());
    const IntGrid rough = hills(300, 200, 10.0, false);
    std::vector<uint8_t> chosen;
    ryk::compact::encode_superblock(rough, chosen, ryk::compact::kChooseFormat, 0, CompactTune::kFast);
    EXPECT_EQ(chosen[1] & 0x40, 0);
}

// The tune: fast always writes format 23 (with the NoData mask where there
// is NoData), small only where it is no larger than the adaptive block,
// balanced also where it is at most 1/kStaticMargin larger; so the small
// file is the smallest and the fast one holds only format 23 blocks.
TEST(CompactRoundTrip, TheTuneWeighsSizeAgainstSpeed) {
    const IntGrid grid = hills(1100, 600, 10.0, true);
    std::vector<std::size_t> sizes;
    for (const CompactTune tune : {CompactTune::kSmall, CompactTune::kBalanced, CompactTune::kFast}) {
        SCOPED_TRACE(static_cast<int>(tune));
        auto params = ryk::coding::CodingParameters::make(1.0, 2, 0, false, 2);
        params.compact_tune = tune;
        ScratchDir dir;
        const auto path = dir / "tuned.ryk";
        {
            ryk::container::RykHeader header;
            header.context_model = 2;
            header.width = grid.width;
            header.height = grid.height;
            ryk::container::RykWriter writer(path.string(), header);
            ryk::api::detail::encode_blocks(grid, writer, params);
            writer.finalize();
        }
        const auto bytes = read_bytes(path);
        expect_same_pixels(grid, decode_whole(bytes));
        sizes.push_back(bytes.size());
        auto reader = reader_of(bytes);
        for (const auto& e : reader->entries) {
            if (tune == CompactTune::kFast) {
                EXPECT_EQ(bytes[e.offset], ryk::compact::kStaticFormat);
                EXPECT_EQ(bytes[e.offset + 1] & 0x10, 0x10);
            }
        }
    }
    EXPECT_LE(sizes[0], sizes[1]);
    EXPECT_LE(sizes[1], sizes[2]);
    EXPECT_EQ(ryk::api::parse_tune("small"), CompactTune::kSmall);
    EXPECT_EQ(error_of<std::invalid_argument>([] { ryk::api::parse_tune("quick"); }),
              "tune must be \"balanced\", \"small\" or \"fast\", not \"quick\"");
}

// A decode may stop after any row: the rows above come out as in the whole
// decode, the rows below stay as the caller left them.
TEST(CompactRoundTrip, ADecodeStoppedAfterSomeRowsLeavesTheRestAlone) {
    const IntGrid grid = hills(300, 200, 100.0, true);
    std::vector<uint8_t> block;
    ryk::compact::encode_superblock(grid, block);
    for (uint32_t rows : {0u, 1u, 57u, 199u, 200u, 512u}) {
        SCOPED_TRACE(rows);
        IntGrid back;
        back.width = grid.width;
        back.height = grid.height;
        back.values.assign(grid.values.size(), -7);
        back.nodata_mask.assign(grid.values.size(), 9);
        ryk::compact::decode_superblock(block.data(), block.size(), back, rows);
        for (std::size_t i = 0; i < grid.values.size(); ++i) {
            if (i / grid.width < rows) {
                ASSERT_EQ(back.nodata_mask[i], grid.nodata_mask[i]) << i;
                if (grid.nodata_mask[i] == 0) {
                    ASSERT_EQ(back.values[i], grid.values[i]) << i;
                }
            } else {
                ASSERT_EQ(back.values[i], -7) << i;
                ASSERT_EQ(back.nodata_mask[i], 9) << i;
            }
        }
    }
}

TEST(CompactRoundTrip, RegionsEqualTheCropOfTheWholeDecode) {
    const IntGrid grid = hills(1100, 600, 100.0, true);
    const auto bytes = compact_file(grid, 2);
    const IntGrid whole = decode_whole(bytes, 2);
    struct Region {
        uint32_t x, y, w, h, blocks;
    } regions[] = {
        {0, 0, 1, 1, 1},          {511, 511, 2, 2, 4},   {600, 100, 10, 10, 1}, {1000, 500, 100, 100, 4},
        {256, 256, 256, 256, 1},  {300, 300, 256, 256, 4}, {0, 0, 1100, 600, 6}, {1090, 590, 30, 30, 1},
    };
    for (const auto& r : regions) {
        SCOPED_TRACE(::testing::Message() << "region " << r.x << "," << r.y << " " << r.w << "x" << r.h);
        uint32_t blocks = 0;
        const IntGrid part = decode_region(bytes, r.x, r.y, r.w, r.h, 2, &blocks);
        EXPECT_EQ(blocks, r.blocks);
        for (uint32_t y = 0; y < r.h; ++y)
            for (uint32_t x = 0; x < r.w; ++x) {
                const std::size_t i = std::size_t{y} * r.w + x;
                if (r.x + x >= grid.width || r.y + y >= grid.height) {
                    ASSERT_EQ(part.values[i], 0);  // beyond the grid: untouched
                    continue;
                }
                const std::size_t j = std::size_t{r.y + y} * grid.width + r.x + x;
                ASSERT_EQ(part.values[i], whole.values[j]);
                ASSERT_EQ(part.nodata_mask[i], whole.nodata_mask[j]);
            }
    }
}

// Through the file-level API and GDAL: every valid sample comes back as the
// quantized value round(v / p), every NoData sample (also NaN) as NoData.
struct ApiCase {
    double precision;
    bool quadtree;
    int nodata;  // 0 none, 1 -9999, 2 NaN
};

class CompactApi : public ::testing::TestWithParam<ApiCase> {};

TEST_P(CompactApi, DecodedGridIsTheQuantizedSource) {
    const ApiCase c = GetParam();
    ScratchDir dir;
    const uint32_t w = 157, h = 91;
    const double hole = c.nodata == 2 ? std::nan("") : -9999.0;
    std::vector<double> samples(std::size_t{w} * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            samples[std::size_t{y} * w + x] = (c.nodata != 0 && x > 40 && x < 47 && y % 3 != 0)
                                                  ? hole
                                                  : 200.0 + 30.0 * std::sin(x * 0.1) + 0.37 * y + (x * y % 7) * 0.013;
    ryk::TerrainView view;
    view.data = samples.data();
    view.width = w;
    view.height = h;
    if (c.nodata != 0) view.nodata = hole;
    ryk::io::write_gdal((dir / "src.tif").string(), view);

    ryk::api::EncodeOptions options;
    options.precision = c.precision;
    options.context_model = 2;
    options.disable_quadtree = !c.quadtree;
    options.num_threads = 2;
    const auto path = (dir / "src.ryk").string();
    ryk::api::encode_file((dir / "src.tif").string(), path, options);

    const ryk::api::FileInfo info = ryk::api::info_file(path);
    EXPECT_EQ(info.header.context_model, 2);
    EXPECT_EQ(info.block_count, 1u);
    const IntGrid decoded = ryk::api::decode_grid(path, ryk::api::DecodeOptions{});
    const IntGrid expected = ryk::terrain::quantize_pixels(view, c.precision);
    expect_same_pixels(expected, decoded);
    EXPECT_TRUE(ryk::api::verify_file(path, (dir / "src.tif").string()).passed);
}

INSTANTIATE_TEST_SUITE_P(PrecisionsQuadtreeNodata, CompactApi,
                         ::testing::Values(ApiCase{1.0, true, 1}, ApiCase{1.0, false, 2}, ApiCase{0.5, true, 0},
                                           ApiCase{0.5, false, 1}, ApiCase{0.1, true, 2}, ApiCase{0.1, false, 0},
                                           ApiCase{0.01, true, 1}, ApiCase{0.01, false, 2}));

TEST(CompactApiOptions, WaveletPipelineIsRefused) {
    ScratchDir dir;
    std::vector<double> samples(16, 1.0);
    ryk::TerrainView view;
    view.data = samples.data();
    view.width = 4;
    view.height = 4;
    ryk::io::write_gdal((dir / "src.tif").string(), view);
    ryk::api::EncodeOptions options;
    options.pipeline_id = 1;
    options.context_model = 2;
    const auto out = dir / "out.ryk";
    EXPECT_THROW(ryk::api::encode_file((dir / "src.tif").string(), out.string(), options), std::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(CompactAnalysis, ReportsTheCodedSizeWhateverTheThreadCount) {
    const IntGrid grid = hills(700, 600, 100.0, true);
    auto reader = reader_of(compact_file(grid, 2));
    uint64_t blocks = 0;
    for (const auto& e : reader->entries) blocks += e.size;
    EXPECT_EQ(ryk::compact::coded_bytes(grid, 1), blocks);
    EXPECT_EQ(ryk::compact::coded_bytes(grid, 3), blocks);

    const auto params = ryk::coding::CodingParameters::make(0.01, 0, 0, false, 2);
    const auto report = ryk::analyzer::analyze_terrain(grid, {}, params, {});
    EXPECT_DOUBLE_EQ(report.compact_bpp, 8.0 * static_cast<double>(blocks) / (700.0 * 600.0));
    EXPECT_EQ(report.compact_recommended, report.compact_bpp < report.budget.total_bpp);
}

TEST(CompactRealTerrain, EveryDemRoundTripsAtItsPrecisions) {
    RYK_REQUIRE_DEM(fortworth, "srtm3_fortworth_tx.tif");
    for (const char* name : {"srtm3_fortworth_tx.tif", "marsh_tidal_2m_float32.tif", "lidar_gully_3m_float32.tif"}) {
        const auto path = dem_path(name);
        if (path.empty()) continue;
        for (double p : {1.0, 0.01}) {
            SCOPED_TRACE(::testing::Message() << name << " at " << p);
            ryk::io::RasterInfo info;
            const IntGrid grid = ryk::io::read_gdal_quantized(path.string(), p, info);
            expect_same_pixels(grid, decode_whole(compact_file(grid, 2, false, p), 2));
        }
    }
}

}  // namespace
