#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "compact/nodata_fill.hpp"
#include "compact/static_block.hpp"
#include "compact/static_codes.hpp"

namespace ryk::compact {
namespace {

using namespace codes;

// What one block codes after its fixed fields, as the pixel loop makes it in
// the decoder's order: each token and its context (coded with rANS once their
// counts give the tables), and the raw bits, straight to their own stream.
class CodedPixels {
public:
    CodedPixels(bool fraction, bool masked, bool flat_runs, std::size_t pixels)
        : fraction_(fraction),
          pixel_contexts_(codes::pixel_contexts(fraction)),
          flat_run_context_(pixel_contexts_ + (masked ? kMaskContexts : 0)),
          contexts_(flat_run_context_ + (flat_runs ? kFlatRunContexts : 0)),
          raw_bits_(raw_) {
        token_.reserve(pixels);
        context_.reserve(pixels);
    }
    CodedPixels(const CodedPixels&) = delete;
    CodedPixels& operator=(const CodedPixels&) = delete;

    /// A pixel of context `c` (context_of), in fraction bucket `bucket`, with
    /// `residual`, negated with the fraction contexts when `flips`.
    void pixel(uint32_t c, uint32_t bucket, bool flips, uint32_t residual) {
        if (fraction_) put(fraction_context(c, bucket), zigzag(flips ? 0u - residual : residual));
        else put(c, zigzag(residual));
    }
    /// The end of a NoData mask's run of `kind`, `d` from its reference.
    void mask_run(uint32_t kind, int64_t d) { put(pixel_contexts_ + kind, zigzag(static_cast<uint32_t>(d))); }
    /// The end of a flat run, `d` from its reference.
    void flat_run(int64_t d) { put(flat_run_context_, zigzag(static_cast<uint32_t>(d))); }

    /// Appends the code tables, the token stream with its length, and the raw bits.
    void finish(std::vector<uint8_t>& out) {
        raw_bits_.flush();
        std::array<Table, kMostContexts> tables{};
        for (uint32_t c = 0; c < contexts_; ++c) tables[c] = normalise(counts_[c]);
        write_tables(tables.data(), contexts_, out);

        std::array<std::array<uint32_t, kTokens>, kMostContexts> starts{};
        for (uint32_t c = 0; c < contexts_; ++c)
            for (uint32_t t = 1; t < kTokens; ++t) starts[c][t] = starts[c][t - 1] + tables[c].frequency[t - 1];
        RansEncoder rans;
        for (std::size_t i = token_.size(); i-- > 0;)
            rans.put(starts[context_[i]][token_[i]], tables[context_[i]].frequency[token_[i]]);
        std::vector<uint8_t> stream;
        rans.finish(stream);
        const auto length = static_cast<uint32_t>(stream.size());
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(length >> (8 * b)));
        out.insert(out.end(), stream.begin(), stream.end());
        out.insert(out.end(), raw_.begin(), raw_.end());
    }

private:
    void put(uint32_t c, uint32_t u) {
        const Token t = token_of(u);
        token_.push_back(static_cast<uint8_t>(t.token));
        context_.push_back(static_cast<uint8_t>(c));
        raw_bits_.put(u & ((uint32_t{1} << t.raw_bits) - 1), t.raw_bits);
        ++counts_[c][t.token];
    }

    bool fraction_;
    uint32_t pixel_contexts_, flat_run_context_, contexts_;
    std::vector<uint8_t> token_, context_, raw_;
    BitWriter raw_bits_;
    std::array<std::array<uint32_t, kTokens>, kMostContexts> counts_{};
};

}  // namespace

std::size_t encode_static_block(terrain::IntGrid const& superblock, std::optional<ValueStride> const& stride,
                                const FittedTaps* taps, StaticOptions const& options, std::vector<uint8_t>& out,
                                std::vector<uint8_t>* with_fraction) {
    const uint32_t w = superblock.width, h = superblock.height;
    const std::size_t n = std::size_t{w} * h;
    const uint8_t* mask = superblock.nodata_mask.empty() ? nullptr : superblock.nodata_mask.data();
    auto nodata = [mask](std::size_t i) -> uint32_t { return mask != nullptr && mask[i] != 0 ? 1u : 0u; };
    const bool masked = options.masked, flat_runs = options.flat_runs;
    const bool fraction = options.fraction && taps != nullptr;
    if (taps == nullptr || fraction) with_fraction = nullptr;
    // The cliff context: tapped pixels of a context at least this are
    // predicted by MED (kContexts: none).
    const uint32_t cliff_context =
        options.cliff && taps != nullptr && valid_cliff_context(*options.cliff) ? *options.cliff : kContexts;
    std::vector<int32_t> values(superblock.values.begin(), superblock.values.end());
    if (stride)
        for (std::size_t i = 0; i < n; ++i)
            if (nodata(i) == 0) values[i] = stride->quotient(values[i]);
    // The fixed fields: format, options, stride, taps, cliff context.
    auto write_head = [&](bool with, std::vector<uint8_t>& to) {
        to.push_back(kStaticFormat);
        to.push_back(static_cast<uint8_t>((stride ? static_option::kStride : 0) | (taps ? static_option::kTaps : 0) |
                                          (masked ? static_option::kMask : 0) | (with ? static_option::kFraction : 0) |
                                          (cliff_context < kContexts ? static_option::kCliff : 0) |
                                          (flat_runs ? static_option::kFlatRuns : 0)));
        if (stride) write_stride(*stride, to);
        if (taps) write_taps(*taps, to);
        if (cliff_context < kContexts) to.push_back(static_cast<uint8_t>(cliff_context));
    };

    // The block as asked, and with `with_fraction` the same with the fraction
    // contexts: the magnitudes, and so the contexts, are the same in both.
    CodedPixels coded(fraction, masked, flat_runs, n);
    std::optional<CodedPixels> coded_with_fraction;
    if (with_fraction != nullptr) coded_with_fraction.emplace(true, masked, flat_runs, n);
    auto each = [&](auto&& f) {
        f(coded);
        if (coded_with_fraction) f(*coded_with_fraction);
    };
    // The residual magnitudes of this row and the row above (0 beyond the
    // block's edges and at NoData).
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
                each([&](CodedPixels& c) { c.mask_run(kind, d); });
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
                // prediction, up to the end of the valid pixels, its end
                // coded against where the row above stops holding it.
                uint32_t end = x;
                while (end < w && nodata(std::size_t{y} * w + end) == 0) ++end;
                const auto value = static_cast<int32_t>(predictor.med(row, x, y));
                uint32_t length = 0;
                while (x + length < end && row[x + length] == value) ++length;
                const int64_t d = int64_t{x} + length - flat_run_reference(row, w, x, y, end, value);
                each([&](CodedPixels& coded_pixels) { coded_pixels.flat_run(d); });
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
            bool flips = false;
            if (tapped) {
                const StaticPredictor::Rounded p = predictor.rounded_tap(row, x);
                residual = static_cast<uint32_t>(row[x]) - p.prediction;
                flips = fraction_flips(p.rounded);
                bucket = fraction_bucket(p.rounded);
            } else {
                residual = static_cast<uint32_t>(row[x]) - predictor.med(row, x, y);
            }
            each([&](CodedPixels& coded_pixels) { coded_pixels.pixel(c, bucket, flips, residual); });
            mag[x + 1] = magnitude_of(residual);
            ++x;
        }
        if (gaps) fill_row_from_nearest(row, row_mask.data(), w);
    }
    write_head(fraction, out);
    coded.finish(out);
    if (with_fraction != nullptr) {
        write_head(true, *with_fraction);
        coded_with_fraction->finish(*with_fraction);
    }
    return flat_pixels;
}

}  // namespace ryk::compact
