// The symbol tallies behind the Shannon bit-cost estimate: how often each
// magnitude class and each zero-run length would be coded in each context,
// and how many remainder bits the nonzero values carry.
//
// Two ways to get them, which must agree exactly: `count_symbols_by_walk`
// feeds the stream coder's own symbol walk (residual_symbols.hpp) into the
// tallies, one symbol at a time; `count_symbols` gets the same tallies with
// branch-light, mostly vectorisable loops, and is what the estimate uses.
#pragma once

#include <cstdint>

namespace ryk::analyzer::detail {

inline constexpr int kCostContexts = 8;   // 0-3 first plane, 4-7 second plane
inline constexpr int kClassSymbols = 33;  // 0 = zero-run marker, 1-32 = magnitude class
inline constexpr int kRunSymbols = 255;   // run of 1 to 255 zeros

struct SymbolCounts {
    uint32_t classes[kCostContexts][kClassSymbols] = {};  // [context][class]
    uint32_t runs[kRunSymbols] = {};                      // [length - 1]
    uint64_t remainder_bits = 0;

    bool operator==(const SymbolCounts&) const = default;
};

/// Tallies the symbols of the first plane of `values` (width x height), and
/// of the second plane after it when `two_planes`, under the extended or the
/// simple context model, into `counts` (which the caller zeroes).
void count_symbols(const int32_t* values, uint32_t width, uint32_t height, bool extended, bool two_planes,
                   SymbolCounts& counts);

/// The same tallies through the coder's symbol walk.
void count_symbols_by_walk(const int32_t* values, uint32_t width, uint32_t height, bool extended, bool two_planes,
                           SymbolCounts& counts);

}  // namespace ryk::analyzer::detail
