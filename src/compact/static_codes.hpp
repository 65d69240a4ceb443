// The entropy coding of block format 23: each residual becomes a token (its
// zigzag value below 16, else its bit width and the bit below its leading
// one) and raw bits (the rest below the leading one). Tokens are coded with
// rANS under static code tables, one per context, which the block carries;
// raw bits go to a plain bit stream of their own. Decoding a token is one
// table lookup, a multiply and an occasional 16-bit read, where the adaptive
// binary coder of the other formats codes a dozen decisions per residual.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ryk::compact::codes {

/// Code tables are in units of 2^-kTableBits.
inline constexpr uint32_t kTableBits = 12;
inline constexpr uint32_t kTableSize = 1u << kTableBits;
/// Tokens 0 .. 15 are zigzag values themselves.
inline constexpr uint32_t kDirectTokens = 16;
/// 16 direct tokens, then two per bit width 5 .. 32 of the zigzag value.
inline constexpr uint32_t kTokens = kDirectTokens + 2 * (32 - 4);
/// Contexts of the tokens: the neighbours' residual magnitudes and the local
/// gradient, quantised.
inline constexpr uint32_t kContexts = 32;
/// With the fraction option, each of the first kSplitContexts contexts is
/// split into kFractionBuckets by how far the taps' sum lies from a whole
/// number (fraction_context): the quietest pixels, whose residuals are a few
/// units at most, are those whose likely values that distance tells apart.
inline constexpr uint32_t kSplitContexts = 8;
inline constexpr uint32_t kFractionBuckets = 4;
inline constexpr uint32_t kFractionContexts = kContexts + kSplitContexts * (kFractionBuckets - 1);
/// Contexts of the NoData mask's runs (a block with the mask option): one for
/// the runs of valid pixels, one for those of NoData, after the pixels' own.
inline constexpr uint32_t kMaskContexts = 2;
inline constexpr uint32_t kAllContexts = kContexts + kMaskContexts;
/// The context of the ends of flat runs (a block with the flat-run
/// option), after all others.
inline constexpr uint32_t kFlatRunContexts = 1;
/// The most contexts a block has: the fraction option's, the mask's and the flat runs'.
inline constexpr uint32_t kMostContexts = kFractionContexts + kMaskContexts + kFlatRunContexts;

/// The number of pixel contexts of a block with or without the fraction option.
constexpr uint32_t pixel_contexts(bool fraction) { return fraction ? kFractionContexts : kContexts; }

/// The zigzag value of a residual (0, -1, 1, -2, ... -> 0, 1, 2, 3, ...).
constexpr uint32_t zigzag(uint32_t residual) {
    return (residual << 1) ^ (0u - (residual >> 31));
}
constexpr uint32_t unzigzag(uint32_t u) { return (u >> 1) ^ (0u - (u & 1u)); }

/// The token of zigzag value u and the number of raw bits that follow it.
struct Token {
    uint32_t token;
    uint32_t raw_bits;
};
constexpr Token token_of(uint32_t u) {
    if (u < kDirectTokens) return {u, 0};
    const auto n = static_cast<uint32_t>(std::bit_width(u)) - 1;  // 4 .. 31
    return {kDirectTokens + 2 * (n - 4) + ((u >> (n - 1)) & 1u), n - 1};
}
/// The raw bits below a token's leading bits (0 for a direct token).
constexpr uint32_t raw_bits_of(uint32_t token) {
    return token < kDirectTokens ? 0 : (token - kDirectTokens) / 2 + 3;
}
/// The zigzag value of `token` (at least kDirectTokens) with its raw bits.
constexpr uint32_t value_of(uint32_t token, uint32_t raw) {
    const uint32_t n = (token - kDirectTokens) / 2 + 4;
    return ((2u | (token & 1u)) << (n - 1)) | raw;
}
/// The context of a pixel from its activity a = 2 (2 |rW| + 2 |rN| + |rNW| +
/// |rNE|) + |W - NW| + |N - NW| + |NE - N| (residual magnitudes of the
/// neighbours, 0 outside the block, and the gradient of their values):
/// q(a) = a below 2, else 2 bw(a) - 2 plus the bit below a's leading one, at
/// most kContexts - 1.
inline uint32_t context_of(uint64_t activity) {
    if (activity < 2) return static_cast<uint32_t>(activity);
    const auto b = static_cast<uint32_t>(std::bit_width(activity));
    const uint32_t q = 2 * b - 2 + static_cast<uint32_t>((activity >> (b - 2)) & 1u);
    return q < kContexts - 1 ? q : kContexts - 1;
}

/// The fraction option's bucket of a tapped pixel, from the low 12 bits
/// `rounded` of its taps' sum plus one half (in units of 2^-12): by the top
/// three of those bits, 3, 2, 1, 0, 0, 1, 2, 3, as the exact prediction lies
/// 3/8 .. 1/2, 1/4 .. 3/8, 1/8 .. 1/4 or 0 .. 1/8 of a unit below the rounded
/// one, then 0 .. 1/8 and so on above it.
constexpr uint32_t fraction_bucket(uint32_t rounded) {
    const uint32_t eighth = rounded >> 9;  // 0 .. 7
    return eighth ^ (3 + (eighth >> 2));  // 3 - eighth below 4, else eighth - 4: no branch
}
/// The fraction option's context of a pixel of context `c` (context_of) in
/// fraction bucket `bucket` (0 for pixels predicted by MED): c's first
/// kSplitContexts each take kFractionBuckets consecutive contexts, the others
/// follow one each.
constexpr uint32_t fraction_context(uint32_t c, uint32_t bucket) {
    // Without a branch: pixels of neighbouring contexts alternate unpredictably.
    const uint32_t split = 0u - static_cast<uint32_t>(c < kSplitContexts);
    const uint32_t rest = c + kSplitContexts * (kFractionBuckets - 1);
    return rest + (split & (c * kFractionBuckets + bucket - rest));
}
/// Whether the fraction option negates a tapped pixel's residual: when the
/// exact prediction lies above the rounded one (`rounded` above 2048), so
/// that the likelier residuals, the positive ones, take the smaller zigzag
/// values.
constexpr bool fraction_flips(uint32_t rounded) { return rounded > 2048; }

/// The magnitude of a residual as the contexts weigh it: |r| of the int32 r.
constexpr uint32_t magnitude_of(uint32_t residual) {
    return (residual >> 31) != 0 ? 0u - residual : residual;
}

/// One context's code: the frequency of each token (summing to kTableSize,
/// or all 0 for a context no pixel uses).
using Frequencies = std::array<uint32_t, kTokens>;

/// A context's table as the encoder makes it: the fill token takes what the
/// others, each written exactly, leave of kTableSize.
struct Table {
    Frequencies frequency{};
    uint32_t fill = 0;
};

/// The table for token counts: the most frequent token (the lowest on a tie)
/// is the fill; every other token that occurs gets at least 1. All 0 for no counts.
Table normalise(std::array<uint32_t, kTokens> const& counts);

/// Appends the tables of the first `count` contexts to `out`, a bit stream
/// padded to a whole byte.
void write_tables(const Table* tables, uint32_t count, std::vector<uint8_t>& out);

/// Reads the tables of `count` contexts at `data` (`size` bytes available)
/// into tables[0 .. count - 1]; returns the bytes they took. Throws
/// std::runtime_error "Corrupt RYK: ..." for tables that end early or do not
/// sum to kTableSize.
std::size_t read_tables(const uint8_t* data, std::size_t size, Frequencies* tables, uint32_t count);
template <std::size_t N>
std::size_t read_tables(const uint8_t* data, std::size_t size, std::array<Frequencies, N>& tables) {
    return read_tables(data, size, tables.data(), static_cast<uint32_t>(N));
}

/// The decoder's view of the tables: for each context, the token of each
/// slot of kTableSize, and each token's frequency and first slot, packed as
/// frequency | first << 16. Slots of a context no pixel uses hold token
/// kTokens (corrupt if met).
class DecodeTables {
public:
    /// The tables of the first `count` contexts (up to kMostContexts).
    DecodeTables(const Frequencies* tables, uint32_t count);

    struct Context {
        const uint8_t* token;   // kTableSize
        const uint32_t* code;   // kTokens + 1
    };
    Context context(uint32_t c) const {
        return {tokens_.data() + std::size_t{c} * kTableSize, codes_.data() + std::size_t{c} * (kTokens + 1)};
    }

private:
    std::vector<uint8_t> tokens_;
    std::vector<uint32_t> codes_;
};

/// rANS encoder of 32-bit state and 16-bit output words, fed in reverse.
/// finish() gives the bytes in the order the decoder reads them: the final
/// state (4 bytes, little-endian), then the words (little-endian).
class RansEncoder {
public:
    void put(uint32_t start, uint32_t frequency) {
        const uint64_t limit = uint64_t{frequency} << (32 - kTableBits);
        while (state_ >= limit) {
            words_.push_back(static_cast<uint16_t>(state_));
            state_ >>= 16;
        }
        state_ = ((state_ / frequency) << kTableBits) + state_ % frequency + start;
    }
    void finish(std::vector<uint8_t>& out) const;

private:
    uint32_t state_ = kInitialState;
    std::vector<uint16_t> words_;

public:
    static constexpr uint32_t kInitialState = 1u << 16;
};

/// A copy of `size` bytes with `padding` zero bytes after them, for the
/// readers below, which load a little ahead of what they use.
inline std::vector<uint8_t> padded_copy(const uint8_t* data, std::size_t size, std::size_t padding) {
    std::vector<uint8_t> copy(data, data + size);
    copy.resize(size + padding, 0);
    return copy;
}

/// The mirror of RansEncoder over `size` bytes at `data`, which must be
/// followed by kRansPadding readable bytes (padded_copy), so that the next
/// word can be loaded before knowing whether it is needed (the state needs
/// one every few tokens, unpredictably): no branch. Words past the end read
/// as 0 and are counted, so corrupt input never reads outside its buffer.
/// Trivially copyable: a decoding loop works on a local copy, which the
/// compiler keeps in registers.
inline constexpr std::size_t kRansPadding = 2;
class RansDecoder {
public:
    RansDecoder(const uint8_t* data, std::size_t size) : data_(data), size_(size) {
        state_ = next_word(true);
        state_ |= next_word(true) << 16;
    }

    /// The token of the next pixel with the context's entries.
    [[gnu::always_inline]] uint32_t decode(DecodeTables::Context const& context) {
        const uint32_t slot = state_ & (kTableSize - 1);
        const uint32_t token = context.token[slot];
        const uint32_t code = context.code[token];
        state_ = (code & 0xFFFFu) * (state_ >> kTableBits) + slot - (code >> 16);
        const bool refill = state_ < (1u << 16);
        const uint32_t word = next_word(refill);
        state_ = refill ? (state_ << 16) | word : state_;
        return token;
    }

    std::size_t overrun() const { return overrun_; }
    std::size_t unread() const { return pos_ < size_ ? size_ - pos_ : 0; }
    uint32_t state() const { return state_; }

private:
    // The word at the read position, which moves on only when `take`. Past
    // the end (a stray last byte included) the word is 0 and the position
    // stays.
    [[gnu::always_inline]] uint32_t next_word(bool take) {
        // pos_ <= size_, and the padding holds two bytes more: the load is inside it.
        const uint32_t loaded = data_[pos_] | (uint32_t{data_[pos_ + 1]} << 8);
        const bool inside = pos_ + 2 <= size_;
        const uint32_t word = inside ? loaded : 0u;
        pos_ += (take && inside) ? 2 : 0;
        overrun_ += (take && !inside) ? 1 : 0;
        return word;
    }

    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::size_t overrun_ = 0;
    uint32_t state_ = 0;
};

/// Raw bits, least significant first within each byte and each value.
class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
    void put(uint32_t value, uint32_t count) {
        buffer_ |= uint64_t{value} << filled_;
        filled_ += count;
        while (filled_ >= 8) {
            out_.push_back(static_cast<uint8_t>(buffer_));
            buffer_ >>= 8;
            filled_ -= 8;
        }
    }
    /// Pads the last byte with zero bits.
    void flush() {
        if (filled_ > 0) out_.push_back(static_cast<uint8_t>(buffer_));
        buffer_ = 0;
        filled_ = 0;
    }

private:
    std::vector<uint8_t>& out_;
    uint64_t buffer_ = 0;
    uint32_t filled_ = 0;
};

/// The mirror of BitWriter over `size` bytes at `data`, which must be
/// followed by kBitPadding readable bytes (padded_copy), so that a refill is
/// one 8-byte load, wherever it is. Bytes past the end read as 0, and the
/// bits taken past it are counted. Trivially copyable, as RansDecoder.
inline constexpr std::size_t kBitPadding = 8;
class BitReader {
public:
    BitReader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    /// The next `count` bits (at most 32; 0 gives 0).
    [[gnu::always_inline]] uint32_t get(uint32_t count) {
        // The buffer holds bits from filled_ up that are the right bits of
        // the bytes at pos_ and on: loading those bytes again ORs in the same
        // bits. pos_ stops at size_, where the padding holds zeros.
        if (filled_ < count) {
            uint64_t word = 0;
            for (int i = 0; i < 8; ++i) word |= uint64_t{data_[pos_ + i]} << (8 * i);
            buffer_ |= word << filled_;
            const std::size_t advance = (63 - filled_) >> 3;
            pos_ = pos_ + advance < size_ ? pos_ + advance : size_;
            filled_ |= 56;
        }
        const auto value = static_cast<uint32_t>(buffer_ & ((uint64_t{1} << count) - 1));
        buffer_ >>= count;
        filled_ -= count;
        taken_ += count;
        return value;
    }

    /// Whether more bits were taken than the input holds.
    bool overran() const { return taken_ > 8 * static_cast<uint64_t>(size_); }
    /// Whole bytes after the last bit taken.
    std::size_t unread() const {
        const uint64_t used = (taken_ + 7) / 8;
        return used < size_ ? static_cast<std::size_t>(size_ - used) : 0;
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    uint64_t taken_ = 0;
    uint64_t buffer_ = 0;
    uint32_t filled_ = 0;
};

}  // namespace ryk::compact::codes
