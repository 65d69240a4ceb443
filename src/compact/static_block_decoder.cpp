#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/errors.hpp"
#include "compact/nodata_fill.hpp"
#include "compact/static_block.hpp"
#include "compact/static_codes.hpp"

namespace ryk::compact {
namespace {

using core::throw_corrupt;

struct Streams {
    codes::DecodeTables const& tables;
    codes::RansDecoder rans;
    codes::BitReader bits;
    uint32_t cliff = codes::kContexts;  ///< the cliff context (kContexts: none)
    uint32_t flat_run_context = 0;      ///< the context of the flat runs' ends
    /// The column of the row's pixel that ended a flat run, which starts none.
    uint32_t no_flat_run = ~0u;
};

// The residual of a pixel of context `context`, from the span's copies of the readers.
[[gnu::always_inline]] inline uint32_t decode_residual(codes::DecodeTables const& tables, codes::RansDecoder& rans,
                                                       codes::BitReader& bits, uint32_t context) {
    using namespace codes;
    uint32_t u = rans.decode(tables.context(context));
    if (u >= kDirectTokens) {
        if (u >= kTokens) throw_corrupt("compact block codes a pixel in an unused context");
        u = value_of(u, bits.get(raw_bits_of(u)));
    }
    return unzigzag(u);
}

// A flat run from pixel x of `row` (row y), of `value`, within the valid
// pixels up to `end`: fills it (magnitudes 0) and returns the column after
// it, which starts no flat run itself. Out of line, on the block's readers:
// the pixel loops stop where a run starts and call it, and keep their own
// registers for their pixels.
[[gnu::noinline]] uint32_t decode_flat_run(Streams& s, StaticPredictor const& predictor, int32_t* row, uint32_t y,
                                           uint32_t* mag, uint32_t x, uint32_t end) {
    using namespace codes;
    const auto value = static_cast<int32_t>(predictor.med(row, x, y));
    const uint32_t reference = flat_run_reference(row, predictor.width(), x, y, end, value);
    uint32_t u = s.rans.decode(s.tables.context(s.flat_run_context));
    if (u >= kDirectTokens) {
        if (u >= kTokens) throw_corrupt("invalid compact flat run");
        u = value_of(u, s.bits.get(raw_bits_of(u)));
    }
    const int64_t after = int64_t{reference} + static_cast<int32_t>(unzigzag(u));
    if (after < x || after > end) throw_corrupt("invalid compact flat run");
    std::fill(row + x, row + after, value);
    std::fill(mag + x + 1, mag + after + 1, 0u);
    s.no_flat_run = static_cast<uint32_t>(after);
    return static_cast<uint32_t>(after);
}

// Decodes pixels x0 .. x1 - 1 of `row` (row y >= 3, x0 >= 3 and x1 + 3 <=
// width), predicted by the taps; with the fraction contexts when `kFraction`;
// with the cliff switch when `kCliff` (MED, bucket 0 and no flip from the
// cliff context on: one compare and selects, MED from registers); with the
// flat runs when `kFlatRuns`, stopping before a pixel that starts one.
// Returns the column it stopped at (x1, or a flat run's first pixel).
// Each span works on local copies of the readers, which stores to the row
// cannot alias, and keeps the last three values and the last magnitude in
// registers: reloading what the previous pixel just stored would lengthen the
// chain from pixel to pixel.
template <bool kFraction, bool kCliff, bool kFlatRuns>
[[gnu::always_inline]] inline uint32_t decode_tapped(Streams& s, StaticPredictor const& predictor, int32_t* row,
                                                     const uint32_t* up, uint32_t* mag, uint32_t x0, uint32_t x1) {
    using namespace codes;
    constexpr auto distance = StaticPredictor::distance;
    RansDecoder rans = s.rans;
    BitReader bits = s.bits;
    const int32_t* north = row - predictor.width();
    int64_t w1 = row[x0 - 1], w2 = row[x0 - 2], w3 = row[x0 - 3];
    uint64_t last = mag[x0];
    const uint32_t cliff_context = s.cliff;  // locals: the row's stores could alias them
    const uint32_t no_flat_run = s.no_flat_run;
    uint32_t x = x0;
    while (x < x1) {
        const int64_t gradient = distance(w1, north[x - 1]) + distance(north[x], north[x - 1]) +
                                 distance(north[x + 1], north[x]);
        const uint32_t c = context_of(activity_of(last, up, x, static_cast<uint64_t>(gradient)));
        if constexpr (kFlatRuns) {
            if (c == 0 && x != no_flat_run) [[unlikely]]
                break;  // a flat run starts: the caller decodes it
        }
        int32_t value;
        uint32_t residual;
        bool cliff = false;
        uint32_t med = 0;
        if constexpr (kCliff) {
            // MED is the median of W, N and W + N - NW.
            cliff = c >= cliff_context;
            const int64_t n = north[x], nw = north[x - 1];
            const int64_t lo = std::min<int64_t>(w1, n), hi = std::max<int64_t>(w1, n);
            med = static_cast<uint32_t>(std::max(lo, std::min(hi, w1 + n - nw)));
        }
        if constexpr (kFraction) {
            // The coded residual r, negated when flipped: P - r = (P + 1) + (r XOR -1),
            // one operation after r where the negation takes two. Its magnitude is r's.
            const StaticPredictor::Rounded p = predictor.rounded_tap(row, x, w1, w2, w3);
            uint32_t flips = fraction_flips(p.rounded) ? 1u : 0u;
            uint32_t bucket = fraction_bucket(p.rounded);
            uint32_t prediction = p.prediction;
            if constexpr (kCliff) {
                flips = cliff ? 0u : flips;
                bucket = cliff ? 0u : bucket;
                prediction = cliff ? med : prediction;
            }
            residual = decode_residual(s.tables, rans, bits, fraction_context(c, bucket));
            value = static_cast<int32_t>((prediction + flips) + (residual ^ (0u - flips)));
        } else {
            residual = decode_residual(s.tables, rans, bits, c);
            uint32_t prediction = predictor.tap(row, x, w1, w2, w3);
            if constexpr (kCliff) prediction = cliff ? med : prediction;
            value = static_cast<int32_t>(prediction + residual);
        }
        row[x] = value;
        last = magnitude_of(residual);
        mag[x + 1] = static_cast<uint32_t>(last);
        w3 = w2;
        w2 = w1;
        w1 = value;
        ++x;
    }
    s.rans = rans;
    s.bits = bits;
    return x;
}

// Decodes pixels x0 .. x1 - 1 of `row` (row y), predicted by MED; with the
// fraction contexts (bucket 0) when `fraction`; with the flat runs when
// `flat_runs`, stopping as decode_tapped does.
uint32_t decode_med(Streams& s, StaticPredictor const& predictor, int32_t* row, uint32_t y, const uint32_t* up,
                    uint32_t* mag, uint32_t x0, uint32_t x1, bool fraction, bool flat_runs) {
    using namespace codes;
    RansDecoder rans = s.rans;
    BitReader bits = s.bits;
    const uint32_t no_flat_run = s.no_flat_run;
    uint32_t x = x0;
    while (x < x1) {
        const uint32_t c = context_of(activity_of(mag[x], up, x, predictor.gradient(row, x, y)));
        if (flat_runs && c == 0 && x != no_flat_run) break;  // a flat run starts: the caller decodes it
        const uint32_t residual = decode_residual(s.tables, rans, bits, fraction ? fraction_context(c, 0) : c);
        row[x] = static_cast<int32_t>(predictor.med(row, x, y) + residual);
        mag[x + 1] = magnitude_of(residual);
        ++x;
    }
    s.rans = rans;
    s.bits = bits;
    return x;
}

// Decodes the valid pixels x0 .. end - 1 of `row` (row y; every pixel valid
// to `end`, the row's end or a NoData pixel's column): MED at the edges and
// in the first rows, the taps between, and the flat runs where they start.
template <bool kFraction, bool kCliff, bool kFlatRuns>
[[gnu::always_inline]] inline void decode_stretch(Streams& s, StaticPredictor const& predictor, int32_t* row,
                                                  uint32_t y, const uint32_t* up, uint32_t* mag, uint32_t x0,
                                                  uint32_t end) {
    const bool tapped_row = predictor.tapped(predictor.first_tapped(), y);
    const uint32_t a = tapped_row ? std::clamp(predictor.first_tapped(), x0, end) : end;
    const uint32_t b = tapped_row ? std::clamp(predictor.end_tapped(), a, end) : end;
    uint32_t x = x0;
    while (x < end) {
        const uint32_t stop = x < a ? a : x < b ? b : end;
        if (x >= a && x < b)
            x = decode_tapped<kFraction, kCliff, kFlatRuns>(s, predictor, row, up, mag, x, b);
        else
            x = decode_med(s, predictor, row, y, up, mag, x, stop, kFraction, kFlatRuns);
        if (kFlatRuns && x < stop) x = decode_flat_run(s, predictor, row, y, mag, x, end);
    }
}

// Decodes rows 0 .. last - 1 into `values` (`w` wide), with `magnitudes`
// two rows of w + 2; false when a row reads past the end of the coded streams
// (corrupt). It owns nothing and is never inlined into its caller, which owns
// vectors: the calls of its loop then have no cleanup pending should they
// throw. Where exceptions are emulated (WebAssembly built with Emscripten's
// JavaScript exceptions), each call with cleanup pending is a round trip
// through JavaScript, a few per row.
template <bool kFraction, bool kCliff, bool kFlatRuns>
[[gnu::noinline]] bool decode_rows(Streams& streams, StaticPredictor& predictor, int32_t* values,
                                   uint32_t* magnitudes, uint32_t w, uint32_t last) {
    for (uint32_t y = 0; y < last; ++y) {
        const uint32_t* up = magnitudes + ((y + 1) & 1) * (std::size_t{w} + 2);
        uint32_t* mag = magnitudes + (y & 1) * (std::size_t{w} + 2);
        int32_t* row = values + std::size_t{y} * w;
        predictor.row_above(values, y);
        streams.no_flat_run = ~0u;
        decode_stretch<kFraction, kCliff, kFlatRuns>(streams, predictor, row, y, up, mag, 0, w);
        // A corrupt block may claim more than it holds: stop at the row.
        if (streams.rans.overrun() != 0 || streams.bits.overran()) return false;
    }
    return streams.rans.overrun() == 0;
}

// Calls f.template operator()<kFraction, kCliff, kFlatRuns>() with the
// block's options as constants, so that each combination gets a row loop of
// its own.
template <typename F>
decltype(auto) with_options(bool fraction, bool cliff, bool flat_runs, F&& f) {
    auto runs = [&]<bool kFraction, bool kCliff>() -> decltype(auto) {
        return flat_runs ? f.template operator()<kFraction, kCliff, true>()
                         : f.template operator()<kFraction, kCliff, false>();
    };
    if (fraction) return cliff ? runs.template operator()<true, true>() : runs.template operator()<true, false>();
    return cliff ? runs.template operator()<false, true>() : runs.template operator()<false, false>();
}

}  // namespace

void decode_static_block(const uint8_t* bytes, std::size_t size, terrain::IntGrid& superblock, uint32_t rows) {
    using namespace codes;
    const uint32_t w = superblock.width, h = superblock.height;
    const uint32_t last = std::min(rows, h);
    // Format byte, options byte, stride, taps: as in format 22.
    if (size < 2) throw_corrupt("compact block ends before its options");
    const uint8_t options = bytes[1];
    if (!static_option::valid(options)) throw_corrupt("invalid compact block options " + std::to_string(options));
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
    const bool cliff = (options & static_option::kCliff) != 0;
    uint32_t cliff_context = kContexts;
    if (cliff) {
        if (size < at + 1) throw_corrupt("compact block ends before its cliff context");
        if (!valid_cliff_context(bytes[at]))
            throw_corrupt("invalid compact cliff context " + std::to_string(bytes[at]));
        cliff_context = bytes[at];
        at += 1;
    }
    const bool masked = (options & static_option::kMask) != 0;
    const bool fraction = (options & static_option::kFraction) != 0;
    const bool flat_runs = (options & static_option::kFlatRuns) != 0;
    const uint32_t pixel_context_count = pixel_contexts(fraction);
    const uint32_t flat_run_context = pixel_context_count + (masked ? kMaskContexts : 0);
    const uint32_t contexts = flat_run_context + (flat_runs ? kFlatRunContexts : 0);
    std::array<Frequencies, kMostContexts> frequencies{};
    at += read_tables(bytes + at, size - at, frequencies.data(), contexts);
    if (size - at < 4) throw_corrupt("compact block ends before its coded stream");
    const uint32_t length = bytes[at] | (uint32_t{bytes[at + 1]} << 8) | (uint32_t{bytes[at + 2]} << 16) |
                            (uint32_t{bytes[at + 3]} << 24);
    at += 4;
    if (length < 4 || length > size - at) throw_corrupt("compact block ends before its coded stream");
    const DecodeTables tables(frequencies.data(), contexts);
    const std::vector<uint8_t> token_stream = padded_copy(bytes + at, length, kRansPadding);
    const std::size_t raw_size = size - at - length;
    const std::vector<uint8_t> raw_bits = padded_copy(bytes + at + length, raw_size, kBitPadding);
    Streams streams{tables, RansDecoder(token_stream.data(), length), BitReader(raw_bits.data(), raw_size), cliff_context,
                    flat_run_context};
    const RansDecoder& rans = streams.rans;
    const BitReader& bits = streams.bits;

    int32_t* values = superblock.values.data();
    uint8_t* mask = superblock.nodata_mask.data();
    std::fill(mask, mask + std::size_t{last} * w, uint8_t{0});
    std::vector<uint32_t> magnitudes(2 * (std::size_t{w} + 2), 0);
    StaticPredictor predictor(taps ? &*taps : nullptr, w);
    if (!masked) {
        const bool complete = with_options(fraction, cliff, flat_runs, [&]<bool kFraction, bool kCliff, bool kFlatRuns>() {
            return decode_rows<kFraction, kCliff, kFlatRuns>(streams, predictor, values, magnitudes.data(), w, last);
        });
        if (!complete) throw_corrupt("compact block ends before its last pixel");
    } else {
        RunReference references(w);
        std::vector<uint32_t> ends;  // the ends of the row's runs, valid first
        for (uint32_t y = 0; y < last; ++y) {
            const uint32_t* up = magnitudes.data() + ((y + 1) & 1) * (std::size_t{w} + 2);
            uint32_t* mag = magnitudes.data() + (y & 1) * (std::size_t{w} + 2);
            int32_t* row = values + std::size_t{y} * w;
            streams.no_flat_run = ~0u;
            predictor.row_above(values, y);
            {
                // The row's runs, then its pixels run by run.
                ends.clear();
                for (uint32_t start = 0, kind = 0;; kind ^= 1) {
                    // Every run but the row's first holds a pixel at least.
                    const uint32_t least = ends.empty() ? 0 : start + 1;
                    const uint32_t u = streams.rans.decode(tables.context(pixel_context_count + kind));
                    if (u >= kTokens) throw_corrupt("invalid compact NoData run");
                    const uint32_t coded = u < kDirectTokens ? u : value_of(u, streams.bits.get(raw_bits_of(u)));
                    const int64_t end = int64_t{references.reference(kind, least)} +
                                        static_cast<int32_t>(unzigzag(coded));
                    if (end < least || end > w) throw_corrupt("invalid compact NoData run");
                    references.add(kind, static_cast<uint32_t>(end));
                    ends.push_back(static_cast<uint32_t>(end));
                    if (end == w) break;
                    start = static_cast<uint32_t>(end);
                }
                references.next_row();
                uint8_t* row_mask = mask + std::size_t{y} * w;
                uint32_t start = 0;
                for (std::size_t r = 0; r < ends.size(); ++r) {
                    const uint32_t end = ends[r];
                    if (r % 2 == 0) {
                        if (start < end)
                            with_options(fraction, cliff, flat_runs, [&]<bool kFraction, bool kCliff, bool kFlatRuns>() {
                                decode_stretch<kFraction, kCliff, kFlatRuns>(streams, predictor, row, y, up, mag,
                                                                             start, end);
                            });
                    } else {
                        // NoData: the value above (left in row 0), magnitude 0.
                        std::fill(row_mask + start, row_mask + end, uint8_t{1});
                        std::fill(mag + start + 1, mag + end + 1, 0u);
                        if (y > 0)
                            std::copy(row - w + start, row - w + end, row + start);
                        else
                            std::fill(row + start, row + end, start > 0 ? row[start - 1] : 0);
                    }
                    start = end;
                }
                if (ends.size() > 1) fill_row_from_nearest(row, row_mask, w);
            }
            // A corrupt block may claim more than it holds: stop at the row.
            if (rans.overrun() != 0 || bits.overran()) throw_corrupt("compact block ends before its last pixel");
        }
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
