/*
 * Finds the common step of a superblock's valid values as the running greatest common divisor of
 * their distances from the first valid one, then reduces that first value to an offset below the
 * step. The pair travels as eight little-endian bytes, step first. Reading enforces the same two
 * bounds that finding guarantees, so a stride that was read back never divides by zero.
 */
#include "compact/value_stride.hpp"

#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace ryk::compact {

std::optional<ValueStride> find_stride(terrain::IntGrid const& superblock) {
    const std::size_t n = superblock.values.size();
    const int32_t* values = superblock.values.data();
    const uint8_t* mask = superblock.nodata_mask.empty() ? nullptr : superblock.nodata_mask.data();
    std::size_t i = 0;
    while (i < n && mask != nullptr && mask[i] != 0) ++i;
    if (i == n) return std::nullopt;
    const int64_t base = values[i];
    // Every difference from the first valid value fits a uint32, and so does
    // their greatest common divisor; 0 while all are equal.
    uint32_t step = 0;
    for (; i < n; ++i) {
        if (mask != nullptr && mask[i] != 0) continue;
        const int64_t v = values[i];
        const auto d = static_cast<uint32_t>(v > base ? v - base : base - v);
        // A distance that step already divides cannot change the divisor, so the gcd is skipped;
        // testing step for 0 first avoids a modulo by zero. Distances 20 and 30 give gcd(0, 20) =
        // 20, then gcd(20, 30) = 10.
        if (step == 0 ? d == 0 : d % step == 0) continue;
        step = std::gcd(step, d);
        if (step == 1) return std::nullopt;
    }
    if (step < 2) return std::nullopt;
    const int64_t s = step;
    // C++'s % keeps the sign of the dividend, hence the second reduction: base -7 with step 10
    // gives -7, then 3, and -7 = 3 + 10 * -1.
    return ValueStride{step, static_cast<uint32_t>(((base % s) + s) % s)};
}

void write_stride(ValueStride const& stride, std::vector<uint8_t>& out) {
    for (const uint32_t field : {stride.step, stride.offset})
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(field >> (8 * b)));
}

ValueStride read_stride(const uint8_t* bytes) {
    auto field = [bytes](int at) {
        uint32_t v = 0;
        for (int b = 3; b >= 0; --b) v = (v << 8) | bytes[at + b];
        return v;
    };
    const ValueStride stride{field(0), field(4)};
    if (stride.step < 2 || stride.offset >= stride.step)
        throw std::runtime_error("Corrupt RYK: invalid compact stride " + std::to_string(stride.step) + ", " +
                                 std::to_string(stride.offset));
    return stride;
}

}  // namespace ryk::compact
