// Values on a common stride: which stride the encoder finds, and strided
// blocks whose stride is damaged.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compact/block_layout.hpp"
#include "compact/value_stride.hpp"
#include "compact_support.hpp"
#include "compact/compact.hpp"
#include "test_support.hpp"

namespace {

using ryk::terrain::IntGrid;
using namespace ryk::test;

// The two ends of int32 lie 4294967295 apart, which fits uint32 but not int32, so they test that
// differences between values are taken in a wider type.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kNodata = 1;  // a NoData pixel's value, off every stride below

// One row of values; kNodata marks NoData where `masked`.
IntGrid row_of(std::vector<int32_t> values, bool masked) {
    IntGrid g;
    g.width = static_cast<uint32_t>(values.size());
    g.height = 1;
    // An unmasked grid leaves nodata_mask empty rather than filled with zeros, so find_stride has
    // to accept a grid without a mask. The mask is built before `values` is moved from below.
    if (masked)
        for (int32_t v : values) g.nodata_mask.push_back(v == kNodata ? 1 : 0);
    g.values = std::move(values);
    return g;
}

TEST(CompactStride, TheLargestStrideOfTheValidValues) {
    struct Case {
        const char* name;
        IntGrid grid;
        // Unsigned, because a step can reach 4294967295 when the values span all of int32.
        uint32_t step, offset;  // step 0: no stride
    };
    // The step is the greatest common divisor of the differences, and the offset is a value modulo
    // the step, kept in 0 to step - 1. For {3, 13, -7} the differences 10 and 20 give step 10, and
    // -7 modulo 10 gives 3. For the int32 ends the single difference is 4294967295, and kMin plus
    // that is the offset 2147483647. {0, 6, 10, 15} differs by 6, 4 and 5, whose divisor is 1, and
    // equal values have no difference at all, so neither has a stride.
    const Case cases[] = {
        {"multiples of 10", row_of({0, 10, 20, 50}, false), 10, 0},
        {"negative values keep a non-negative offset", row_of({3, 13, -7}, false), 10, 3},
        {"NoData pixels are off the stride", row_of({4, kNodata, 10, kNodata}, true), 6, 4},
        {"the int32 ends", row_of({kMin, kMax}, false), 4294967295u, 2147483647u},
        {"near the int32 ends", row_of({kMax - 3, kMin}, false), 4294967292u, 2147483644u},
        {"one value", row_of({5, 5, 5}, false), 0, 0},
        {"coprime differences", row_of({0, 6, 10, 15}, false), 0, 0},
        {"all NoData", row_of({kNodata, kNodata}, true), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<ryk::compact::ValueStride> stride = ryk::compact::find_stride(c.grid);
        if (c.step == 0) {
            EXPECT_FALSE(stride.has_value());
            continue;
        }
        // A fatal check, since the next lines dereference the optional.
        ASSERT_TRUE(stride.has_value());
        EXPECT_EQ(stride->step, c.step);
        EXPECT_EQ(stride->offset, c.offset);
    }
}

// Strided blocks whose stride bytes are cut or invalid: the encoder's (format
// 22 with the stride option, the stride after the options byte) and one of
// format 9 (the stride right after the format byte).
TEST(CompactStride, DamagedStridesAreCorrupt) {
    IntGrid grid = hills(40, 30, 1.0, false);
    // Puts every value on a stride of 4 with offset 0, so the encoder has a stride to find. The
    // byte comparison further down confirms it found exactly this one.
    for (auto& v : grid.values) v *= 4;
    std::vector<uint8_t> chosen, numbered;
    ryk::compact::encode_superblock(grid, chosen);
    ASSERT_EQ(chosen[0], ryk::compact::kAdaptiveFormat);
    ASSERT_NE(chosen[1] & ryk::compact::option::kStride, 0);
    ryk::compact::encode_superblock(grid, numbered, 9);

    // The output grid gets its size and buffers before the call, as a block is decoded into a grid
    // of known shape. Passing bytes.size() lets the decoder see where a shortened block ends.
    auto decode_error = [&](std::vector<uint8_t> const& bytes) {
        IntGrid back;
        back.width = grid.width;
        back.height = grid.height;
        back.values.resize(grid.values.size());
        back.nodata_mask.resize(grid.values.size());
        return error_of([&] { ryk::compact::decode_superblock(bytes.data(), bytes.size(), back); });
    };
    struct Damage {
        std::vector<uint8_t> stride;
        const char* message;
    };
    // The eight bytes are two little-endian uint32 values, the step and then the offset. Steps 0
    // and 1 are refused, and so is an offset not below its step: 4 with step 4, or the last byte
    // 0x80, which makes 2147483648.
    const Damage damages[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "Corrupt RYK: invalid compact stride 0, 0"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "Corrupt RYK: invalid compact stride 1, 0"},
        {{4, 0, 0, 0, 4, 0, 0, 0}, "Corrupt RYK: invalid compact stride 4, 4"},
        {{4, 0, 0, 0, 0, 0, 0, 0x80}, "Corrupt RYK: invalid compact stride 4, 2147483648"},
    };
    // The pairs hold copies of both blocks. In format 22 the stride takes bytes 2 to 9, in format
    // 9 bytes 1 to 8.
    for (const auto& [block, stride_at] : {std::pair{chosen, std::size_t{2}}, std::pair{numbered, std::size_t{1}}}) {
        SCOPED_TRACE(::testing::Message() << "format " << int{block[0]});
        const auto at = static_cast<std::ptrdiff_t>(stride_at);
        // Proves that step 4 and offset 0 lie at this position before it is damaged. Otherwise the
        // cases below could overwrite other bytes.
        ASSERT_EQ(std::vector<uint8_t>(block.begin() + at, block.begin() + at + 8),
                  (std::vector<uint8_t>{4, 0, 0, 0, 0, 0, 0, 0}));
        // Keeps none to seven of the stride's eight bytes, so a block cut at any point inside the
        // stride gives the same message.
        for (std::size_t keep = stride_at; keep < stride_at + 8; ++keep)
            EXPECT_EQ(decode_error({block.begin(), block.begin() + static_cast<std::ptrdiff_t>(keep)}),
                      "Corrupt RYK: compact block ends before its stride");
        for (const auto& d : damages) {
            // Each damage starts from a fresh copy, and the rest of the block stays intact, so the
            // error can come only from the stride.
            auto bytes = block;
            std::copy(d.stride.begin(), d.stride.end(), bytes.begin() + at);
            EXPECT_EQ(decode_error(bytes), d.message);
        }
    }
}

}  // namespace
