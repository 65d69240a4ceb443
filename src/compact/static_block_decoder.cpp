#include <algorithm>
#include <stdexcept>
#include <string>

#include "compact/static_block.hpp"
#include "compact/static_codes.hpp"

namespace ryk::compact {
namespace {

[[noreturn]] void throw_corrupt(std::string const& what) { throw std::runtime_error("Corrupt RYK: " + what); }

struct Streams {
    codes::DecodeTables const& tables;
    codes::RansDecoder rans;
    codes::BitReader bits;
};

// Decodes pixels x0 .. x1 - 1 of `row` (row y), predicted by the taps or by MED.
template <bool kTapped>
[[gnu::always_inline]] inline void decode_span(Streams& s, StaticPredictor const& predictor, int32_t* row,
                                                uint32_t y, const uint32_t* up, uint32_t* mag, uint32_t x0,
                                                uint32_t x1) {
    using namespace codes;
    // Local copies: stores to the row cannot alias them.
    RansDecoder rans = s.rans;
    BitReader bits = s.bits;
    for (uint32_t x = x0; x < x1; ++x) {
        const uint64_t activity = 2 * (2 * uint64_t{mag[x]} + 2 * uint64_t{up[x + 1]} + up[x] + up[x + 2]) +
                                      predictor.gradient<kTapped>(row, x, y);
        uint32_t u = rans.decode(s.tables.context(context_of(activity)));
        if (u >= kDirectTokens) {
            if (u >= kTokens) throw_corrupt("compact block codes a pixel in an unused context");
            u = value_of(u, bits.get(raw_bits_of(u)));
        }
        const uint32_t residual = unzigzag(u);
        const uint32_t p = kTapped ? predictor.tap(row, x) : predictor.med(row, x, y);
        row[x] = static_cast<int32_t>(p + residual);
        mag[x + 1] = magnitude_of(residual);
    }
    s.rans = rans;
    s.bits = bits;
}

}  // namespace

void decode_static_block(const uint8_t* bytes, std::size_t size, terrain::IntGrid& superblock, uint32_t rows) {
    using namespace codes;
    const uint32_t w = superblock.width, h = superblock.height;
    const uint32_t last = std::min(rows, h);
    // Format byte, options byte, stride, taps: as in format 22.
    if (size < 2) throw_corrupt("compact block ends before its options");
    const uint8_t options = bytes[1];
    if ((options & ~static_option::kKnown) != 0) throw_corrupt("invalid compact block options " + std::to_string(options));
    std::size_t at = 2;
    std::optional<ValueStride> stride;
    if ((options & static_option::kStride) != 0) {
        if (size < at + kStrideBytes) throw_corrupt("compact block ends before its stride");
        stride = read_stride(bytes + at);
        at += kStrideBytes;
    }
    std::optional<FittedTaps> taps;
    if ((options & static_option::kTaps) != 0) {
        if (size < at + kTapBytes) throw_corrupt("compact block ends before its fitted taps");
        taps = read_taps(bytes + at);
        at += kTapBytes;
    }
    std::array<Frequencies, kContexts> frequencies{};
    at += read_tables(bytes + at, size - at, frequencies);
    if (size - at < 4) throw_corrupt("compact block ends before its coded stream");
    const uint32_t length = bytes[at] | (uint32_t{bytes[at + 1]} << 8) | (uint32_t{bytes[at + 2]} << 16) |
                            (uint32_t{bytes[at + 3]} << 24);
    at += 4;
    if (length < 4 || length > size - at) throw_corrupt("compact block ends before its coded stream");
    const DecodeTables tables(frequencies);
    const std::vector<uint8_t> token_stream = padded_copy(bytes + at, length, kRansPadding);
    const std::size_t raw_size = size - at - length;
    const std::vector<uint8_t> raw_bits = padded_copy(bytes + at + length, raw_size, kBitPadding);
    Streams streams{tables, RansDecoder(token_stream.data(), length), BitReader(raw_bits.data(), raw_size)};
    const RansDecoder& rans = streams.rans;
    const BitReader& bits = streams.bits;

    int32_t* values = superblock.values.data();
    std::fill(superblock.nodata_mask.begin(), superblock.nodata_mask.begin() + std::size_t{last} * w, uint8_t{0});
    std::vector<uint32_t> magnitudes(2 * (std::size_t{w} + 2), 0);
    StaticPredictor predictor(taps ? &*taps : nullptr, w);
    for (uint32_t y = 0; y < last; ++y) {
        const uint32_t* up = magnitudes.data() + ((y + 1) & 1) * (std::size_t{w} + 2);
        uint32_t* mag = magnitudes.data() + (y & 1) * (std::size_t{w} + 2);
        int32_t* row = values + std::size_t{y} * w;
        if (predictor.tapped(predictor.first_tapped(), y) && predictor.end_tapped() > predictor.first_tapped()) {
            predictor.row_above(values, y);
            decode_span<false>(streams, predictor, row, y, up, mag, 0, predictor.first_tapped());
            decode_span<true>(streams, predictor, row, y, up, mag, predictor.first_tapped(), predictor.end_tapped());
            decode_span<false>(streams, predictor, row, y, up, mag, predictor.end_tapped(), w);
        } else {
            decode_span<false>(streams, predictor, row, y, up, mag, 0, w);
        }
        // A corrupt block may claim more than it holds: stop at the row.
        if (rans.overrun() != 0 || bits.overran()) throw_corrupt("compact block ends before its last pixel");
    }
    if (rans.overrun() != 0) throw_corrupt("compact block ends before its last pixel");
    if (stride)
        for (std::size_t i = 0, end = std::size_t{last} * w; i < end; ++i) values[i] = stride->value(values[i]);
    if (last < h) return;
    if (rans.state() != RansEncoder::kInitialState) throw_corrupt("compact block's coded stream does not end as coded");
    const std::size_t unread = rans.unread() + bits.unread();
    if (unread != 0) throw_corrupt("compact block has " + std::to_string(unread) + " bytes after its last pixel");
}

}  // namespace ryk::compact
