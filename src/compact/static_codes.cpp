#include "compact/static_codes.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

namespace ryk::compact::codes {
namespace {

// A frequency in a table: its bit width k (4 bits; 0 for frequency 0), then
// the min(k - 1, 3) bits below its leading one; the bits below those are 0.
constexpr uint32_t kWidthBits = 4;
constexpr uint32_t kMantissaBits = 3;
// The token count of a context, and its fill token, each in 7 bits.
constexpr uint32_t kCountBits = 7;

uint32_t mantissa_bits(uint32_t width) { return std::min(width - 1, kMantissaBits); }

// The representable frequency nearest to f (f >= 1), rounding half up.
uint32_t representable(uint32_t f) {
    const auto width = static_cast<uint32_t>(std::bit_width(f));
    if (width <= kMantissaBits + 1) return f;
    const uint32_t drop = width - 1 - kMantissaBits;
    return ((f + (1u << (drop - 1))) >> drop) << drop;
}

// The representable frequency below f (f >= 2).
uint32_t lower(uint32_t f) {
    const auto width = static_cast<uint32_t>(std::bit_width(f));
    const uint32_t step = width <= kMantissaBits + 1 ? 1u : 1u << (width - 1 - kMantissaBits);
    return representable(f - step);
}

[[noreturn]] void corrupt_table() { throw std::runtime_error("Corrupt RYK: invalid compact code table"); }

}  // namespace

Table normalise(std::array<uint32_t, kTokens> const& counts) {
    Table table;
    Frequencies& f = table.frequency;
    const uint64_t total = std::accumulate(counts.begin(), counts.end(), uint64_t{0});
    if (total == 0) return table;
    const auto fill = static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    table.fill = static_cast<uint32_t>(fill);
    uint32_t others = 0;
    for (std::size_t t = 0; t < kTokens; ++t) {
        if (t == fill || counts[t] == 0) continue;
        const uint64_t scaled = (uint64_t{counts[t]} * kTableSize + total / 2) / total;
        f[t] = representable(static_cast<uint32_t>(std::clamp<uint64_t>(scaled, 1, kTableSize / 2)));
        others += f[t];
    }
    // Rounding up many rare tokens may leave the fill nothing: take from the largest.
    while (others >= kTableSize) {
        std::size_t largest = fill == 0 ? 1 : 0;
        for (std::size_t t = 0; t < kTokens; ++t)
            if (t != fill && f[t] > f[largest]) largest = t;
        const uint32_t less = lower(f[largest]);
        others -= f[largest] - less;
        f[largest] = less;
    }
    f[fill] = kTableSize - others;
    return table;
}

void write_tables(const Table* tables, uint32_t count_of_tables, std::vector<uint8_t>& out) {
    BitWriter bits(out);
    for (uint32_t c = 0; c < count_of_tables; ++c) {
        Table const& table = tables[c];
        Frequencies const& f = table.frequency;
        uint32_t count = kTokens;
        while (count > 0 && f[count - 1] == 0) --count;
        bits.put(count, kCountBits);
        if (count == 0) continue;
        bits.put(table.fill, kCountBits);
        for (uint32_t t = 0; t < count; ++t) {
            if (t == table.fill) continue;
            const auto width = static_cast<uint32_t>(std::bit_width(f[t]));
            bits.put(width, kWidthBits);
            if (width < 2) continue;
            const uint32_t m = mantissa_bits(width);
            bits.put((f[t] >> (width - 1 - m)) & ((1u << m) - 1), m);
        }
    }
    bits.flush();
}

std::size_t read_tables(const uint8_t* data, std::size_t size, Frequencies* tables, uint32_t count_of_tables) {
    // The largest tables: every context with all its tokens, in 7 + 7 bits and
    // 7 per token but the fill. The reader copies no more than that.
    const std::size_t largest =
        (count_of_tables * (2 * kCountBits + (kTokens - 1) * (kWidthBits + kMantissaBits)) + 7) / 8;
    const auto copy = padded_copy(data, std::min(size, largest), kBitPadding);
    BitReader bits(copy.data(), std::min(size, largest));
    // Tables cut short end there, whatever the bits read past the end would say.
    auto read = [&bits](uint32_t count) {
        const uint32_t value = bits.get(count);
        if (bits.overran()) throw std::runtime_error("Corrupt RYK: compact block ends before its code tables");
        return value;
    };
    for (uint32_t c = 0; c < count_of_tables; ++c) {
        Frequencies& f = tables[c];
        f.fill(0);
        const uint32_t count = read(kCountBits);
        if (count > kTokens) corrupt_table();
        if (count == 0) continue;
        const uint32_t fill = read(kCountBits);
        if (fill >= count) corrupt_table();
        uint32_t others = 0;
        for (uint32_t t = 0; t < count; ++t) {
            if (t == fill) continue;
            const uint32_t width = read(kWidthBits);
            if (width > kTableBits) corrupt_table();
            if (width >= 2) {
                const uint32_t m = mantissa_bits(width);
                f[t] = ((1u << m) | read(m)) << (width - 1 - m);
            } else {
                f[t] = width;
            }
            others += f[t];
        }
        if (others >= kTableSize) corrupt_table();
        f[fill] = kTableSize - others;
    }
    return std::min(size, largest) - bits.unread();
}

DecodeTables::DecodeTables(const Frequencies* tables, uint32_t count)
    : tokens_(std::size_t{count} * kTableSize), codes_(std::size_t{count} * (kTokens + 1)) {
    for (uint32_t c = 0; c < count; ++c) {
        uint8_t* token = tokens_.data() + std::size_t{c} * kTableSize;
        uint32_t* code = codes_.data() + std::size_t{c} * (kTokens + 1);
        Frequencies const& f = tables[c];
        // An unused context: every slot is the invalid token, which keeps the state.
        code[kTokens] = kTableSize;
        if (std::all_of(f.begin(), f.end(), [](uint32_t v) { return v == 0; })) {
            std::fill(token, token + kTableSize, static_cast<uint8_t>(kTokens));
            continue;
        }
        uint32_t slot = 0;
        for (uint32_t t = 0; t < kTokens; ++t) {
            code[t] = f[t] | (slot << 16);
            std::fill(token + slot, token + slot + f[t], static_cast<uint8_t>(t));
            slot += f[t];
        }
    }
}

void RansEncoder::finish(std::vector<uint8_t>& out) const {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(state_ >> (8 * i)));
    for (auto w = words_.rbegin(); w != words_.rend(); ++w) {
        out.push_back(static_cast<uint8_t>(*w & 0xFF));
        out.push_back(static_cast<uint8_t>(*w >> 8));
    }
}

}  // namespace ryk::compact::codes
