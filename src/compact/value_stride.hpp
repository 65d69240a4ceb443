// The common stride of a superblock's values. Where every valid value is
// offset + step * k for one step of 2 or more (a DEM on a 0.1 m grid
// quantized at 0.01 has step 10), block formats 9, 10, 11 and 13 (and 17 to
// 19, 21, and 22 with the stride option) code the quotients k with the models
// of formats 6, 7, 8 and 12, and the block's header carries the step and the
// offset: the digits below the step cost nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ryk/terrain.hpp"

namespace ryk::compact {

/// Bytes of the stride after a strided block's format byte: step, then
/// offset, each uint32 little-endian.
inline constexpr std::size_t kStrideBytes = 8;

struct ValueStride {
    uint32_t step = 0;    ///< 2 or more
    uint32_t offset = 0;  ///< below step: every valid value is offset + step * k

    /// k of a valid value (exact; it fits an int32 because step is at least 2).
    int32_t quotient(int32_t value) const {
        return static_cast<int32_t>((int64_t{value} - int64_t{offset}) / int64_t{step});
    }
    /// offset + step * k modulo 2^32 as a two's-complement int32: the value
    /// itself for every quotient of a valid value, and a defined fill for any
    /// other k (NoData pixels, corrupt blocks).
    int32_t value(int32_t k) const { return static_cast<int32_t>(offset + step * static_cast<uint32_t>(k)); }
};

/// The largest stride of the superblock's valid values: nothing when they
/// hold fewer than two distinct values or their differences have no common
/// divisor above 1.
std::optional<ValueStride> find_stride(terrain::IntGrid const& superblock);

/// Appends the stride's kStrideBytes bytes.
void write_stride(ValueStride const& stride, std::vector<uint8_t>& out);

/// Reads the kStrideBytes bytes at `bytes`; throws std::runtime_error
/// "Corrupt RYK: invalid compact stride <step>, <offset>" unless 2 <= step
/// and offset < step.
ValueStride read_stride(const uint8_t* bytes);

}  // namespace ryk::compact
