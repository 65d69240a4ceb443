#include "compact/static_block.hpp"
#include "compact/static_codes.hpp"

namespace ryk::compact {

void encode_static_block(terrain::IntGrid const& superblock, std::optional<ValueStride> const& stride,
                         const FittedTaps* taps, std::vector<uint8_t>& out) {
    using namespace codes;
    const uint32_t w = superblock.width, h = superblock.height;
    const std::size_t n = std::size_t{w} * h;
    out.push_back(kStaticFormat);
    out.push_back(static_cast<uint8_t>((stride ? static_option::kStride : 0) | (taps ? static_option::kTaps : 0)));
    std::vector<int32_t> values(superblock.values.begin(), superblock.values.end());
    if (stride) {
        write_stride(*stride, out);
        for (int32_t& v : values) v = stride->quotient(v);
    }
    if (taps) write_taps(*taps, out);

    // Every pixel's token and context, in raster order, with the magnitudes
    // of the residuals of this row and the row above (0 beyond the block's
    // edges). The raw bits go straight to their stream, which follows the
    // token stream in the block.
    std::vector<uint8_t> token(n), context(n);
    std::vector<uint8_t> raw_stream;
    BitWriter raw_bits(raw_stream);
    std::array<std::array<uint32_t, kTokens>, kContexts> counts{};
    std::vector<uint32_t> magnitudes(2 * (std::size_t{w} + 2), 0);
    StaticPredictor predictor(taps, w);
    for (uint32_t y = 0; y < h; ++y) {
        const uint32_t* up = magnitudes.data() + ((y + 1) & 1) * (std::size_t{w} + 2);
        uint32_t* mag = magnitudes.data() + (y & 1) * (std::size_t{w} + 2);
        int32_t* row = values.data() + std::size_t{y} * w;
        predictor.row_above(values.data(), y);
        for (uint32_t x = 0; x < w; ++x) {
            const std::size_t i = std::size_t{y} * w + x;
            const uint32_t p = predictor.tapped(x, y) ? predictor.tap(row, x) : predictor.med(row, x, y);
            const uint32_t residual = static_cast<uint32_t>(row[x]) - p;
            const uint32_t c = context_of(activity_of(mag[x], up, x, predictor.gradient(row, x, y)));
            const Token t = token_of(zigzag(residual));
            token[i] = static_cast<uint8_t>(t.token);
            context[i] = static_cast<uint8_t>(c);
            raw_bits.put(zigzag(residual) & ((uint32_t{1} << t.raw_bits) - 1), t.raw_bits);
            ++counts[c][t.token];
            mag[x + 1] = magnitude_of(residual);
        }
    }

    raw_bits.flush();

    std::array<Table, kContexts> tables{};
    for (uint32_t c = 0; c < kContexts; ++c) tables[c] = normalise(counts[c]);
    write_tables(tables, out);

    std::array<std::array<uint32_t, kTokens>, kContexts> starts{};
    for (uint32_t c = 0; c < kContexts; ++c)
        for (uint32_t t = 1; t < kTokens; ++t) starts[c][t] = starts[c][t - 1] + tables[c].frequency[t - 1];
    RansEncoder rans;
    for (std::size_t i = n; i-- > 0;)
        rans.put(starts[context[i]][token[i]], tables[context[i]].frequency[token[i]]);
    std::vector<uint8_t> stream;
    rans.finish(stream);
    const auto length = static_cast<uint32_t>(stream.size());
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(length >> (8 * b)));
    out.insert(out.end(), stream.begin(), stream.end());

    out.insert(out.end(), raw_stream.begin(), raw_stream.end());
}

}  // namespace ryk::compact
