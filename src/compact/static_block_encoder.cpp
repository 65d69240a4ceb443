#include <algorithm>

#include "compact/nodata_fill.hpp"
#include "compact/static_block.hpp"
#include "compact/static_codes.hpp"

namespace ryk::compact {

std::size_t encode_static_block(terrain::IntGrid const& superblock, std::optional<ValueStride> const& stride,
                         const FittedTaps* taps, StaticOptions const& options, std::vector<uint8_t>& out) {
    using namespace codes;
    const uint32_t w = superblock.width, h = superblock.height;
    const std::size_t n = std::size_t{w} * h;
    const uint8_t* mask = superblock.nodata_mask.empty() ? nullptr : superblock.nodata_mask.data();
    auto nodata = [mask](std::size_t i) -> uint32_t { return mask != nullptr && mask[i] != 0 ? 1u : 0u; };
    out.push_back(kStaticFormat);
    const bool masked = options.masked, flat_runs = options.flat_runs;
    const bool fraction = options.fraction && taps != nullptr;
    // The cliff context: tapped pixels of a context at least this are
    // predicted by MED (kContexts: none).
    const uint32_t cliff_context =
        options.cliff && taps != nullptr && valid_cliff_context(*options.cliff) ? *options.cliff : kContexts;
    out.push_back(static_cast<uint8_t>((stride ? static_option::kStride : 0) | (taps ? static_option::kTaps : 0) |
                                       (masked ? static_option::kMask : 0) | (fraction ? static_option::kFraction : 0) |
                                       (cliff_context < kContexts ? static_option::kCliff : 0) |
                                       (flat_runs ? static_option::kFlatRuns : 0)));
    const uint32_t pixel_context_count = pixel_contexts(fraction);
    const uint32_t flat_run_context = pixel_context_count + (masked ? kMaskContexts : 0);
    std::vector<int32_t> values(superblock.values.begin(), superblock.values.end());
    if (stride) {
        write_stride(*stride, out);
        for (std::size_t i = 0; i < n; ++i)
            if (nodata(i) == 0) values[i] = stride->quotient(values[i]);
    }
    if (taps) write_taps(*taps, out);
    if (cliff_context < kContexts) out.push_back(static_cast<uint8_t>(cliff_context));

    // Every token and its context, in the decoder's order (each row's mask
    // runs, then its valid pixels), with the magnitudes of the residuals of
    // this row and the row above (0 beyond the block's edges and at NoData).
    // The raw bits go straight to their stream, which follows the token
    // stream in the block.
    std::vector<uint8_t> token, context;
    token.reserve(n);
    context.reserve(n);
    std::vector<uint8_t> raw_stream;
    BitWriter raw_bits(raw_stream);
    std::array<std::array<uint32_t, kTokens>, kMostContexts> counts{};
    auto put = [&](uint32_t c, uint32_t u) {
        const Token t = token_of(u);
        token.push_back(static_cast<uint8_t>(t.token));
        context.push_back(static_cast<uint8_t>(c));
        raw_bits.put(u & ((uint32_t{1} << t.raw_bits) - 1), t.raw_bits);
        ++counts[c][t.token];
    };
    std::vector<uint32_t> magnitudes(2 * (std::size_t{w} + 2), 0);
    std::size_t flat_pixels = 0;
    StaticPredictor predictor(taps, w);
    RunReference references(w);
    std::vector<uint8_t> row_mask(w, 0);
    for (uint32_t y = 0; y < h; ++y) {
        const uint32_t* up = magnitudes.data() + ((y + 1) & 1) * (std::size_t{w} + 2);
        uint32_t* mag = magnitudes.data() + (y & 1) * (std::size_t{w} + 2);
        int32_t* row = values.data() + std::size_t{y} * w;
        bool gaps = false;
        if (masked) {
            // The row's runs: the end of each against its reference.
            uint32_t start = 0, kind = 0;
            for (bool first = true;; first = false) {
                uint32_t end = start;
                while (end < w && nodata(std::size_t{y} * w + end) == kind) ++end;
                const uint32_t least = first ? 0 : start + 1;
                const auto d = static_cast<int64_t>(end) - references.reference(kind, least);
                put(pixel_context_count + kind, zigzag(static_cast<uint32_t>(d)));
                references.add(kind, end);
                gaps = gaps || (kind == 1);
                if (end == w) break;
                start = end;
                kind ^= 1;
            }
            references.next_row();
        }
        predictor.row_above(values.data(), y);
        // The pixel that ends a flat run before the end of its stretch of
        // valid pixels starts none (its context may well be 0).
        uint32_t no_flat_run = w;
        for (uint32_t x = 0; x < w;) {
            const std::size_t i = std::size_t{y} * w + x;
            row_mask[x] = static_cast<uint8_t>(nodata(i));
            if (row_mask[x] != 0) {
                // NoData: the value above (left in row 0), magnitude 0.
                row[x] = y > 0 ? row[static_cast<std::ptrdiff_t>(x) - static_cast<std::ptrdiff_t>(w)]
                               : (x > 0 ? row[x - 1] : 0);
                mag[x + 1] = 0;
                ++x;
                continue;
            }
            const uint32_t c = context_of(activity_of(mag[x], up, x, predictor.gradient(row, x, y)));
            flat_pixels += c == 0 ? 1 : 0;
            if (flat_runs && c == 0 && x != no_flat_run) {
                // A flat run: the pixels from x on that hold MED's
                // prediction, up to the end of the valid pixels, coded as 0
                // when it reaches that end, else as its length + 1.
                uint32_t end = x;
                while (end < w && nodata(std::size_t{y} * w + end) == 0) ++end;
                const auto value = static_cast<int32_t>(predictor.med(row, x, y));
                uint32_t length = 0;
                while (x + length < end && row[x + length] == value) ++length;
                const uint32_t reference = flat_run_reference(row, w, x, y, end, value);
                put(flat_run_context, zigzag(x + length - reference));
                std::fill(row_mask.begin() + x, row_mask.begin() + x + length, uint8_t{0});
                std::fill(mag + x + 1, mag + x + length + 1, 0u);
                x += length;
                no_flat_run = x;
                continue;
            }
            const bool tapped = predictor.tapped(x, y) && c < cliff_context;
            // With the fraction contexts, a tapped pixel's bucket, and its
            // residual negated when the exact prediction lies above (a
            // switched pixel is a MED pixel: bucket 0, not negated).
            uint32_t residual;
            uint32_t bucket = 0;
            if (tapped) {
                const StaticPredictor::Rounded p = predictor.rounded_tap(row, x);
                residual = static_cast<uint32_t>(row[x]) - p.prediction;
                if (fraction) {
                    if (fraction_flips(p.rounded)) residual = 0u - residual;
                    bucket = fraction_bucket(p.rounded);
                }
            } else {
                residual = static_cast<uint32_t>(row[x]) - predictor.med(row, x, y);
            }
            put(fraction ? fraction_context(c, bucket) : c, zigzag(residual));
            mag[x + 1] = magnitude_of(residual);
            ++x;
        }
        if (gaps) fill_row_from_nearest(row, row_mask.data(), w);
    }
    raw_bits.flush();

    const uint32_t contexts = flat_run_context + (flat_runs ? kFlatRunContexts : 0);
    std::array<Table, kMostContexts> tables{};
    for (uint32_t c = 0; c < contexts; ++c) tables[c] = normalise(counts[c]);
    write_tables(tables.data(), contexts, out);

    std::array<std::array<uint32_t, kTokens>, kMostContexts> starts{};
    for (uint32_t c = 0; c < contexts; ++c)
        for (uint32_t t = 1; t < kTokens; ++t) starts[c][t] = starts[c][t - 1] + tables[c].frequency[t - 1];
    RansEncoder rans;
    for (std::size_t i = token.size(); i-- > 0;)
        rans.put(starts[context[i]][token[i]], tables[context[i]].frequency[token[i]]);
    std::vector<uint8_t> stream;
    rans.finish(stream);
    const auto length = static_cast<uint32_t>(stream.size());
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(length >> (8 * b)));
    out.insert(out.end(), stream.begin(), stream.end());

    out.insert(out.end(), raw_stream.begin(), raw_stream.end());
    return flat_pixels;
}

}  // namespace ryk::compact
