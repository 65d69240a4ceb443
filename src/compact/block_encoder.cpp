#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "compact/block_encoder.hpp"
#include "compact/block_layout.hpp"
#include "compact/nodata_fill.hpp"
#include "compact/range_encoder.hpp"
#include "compact/static_block.hpp"
#include "compact/static_codes.hpp"
#include "compact/value_stride.hpp"
#include "compact/compact.hpp"

namespace ryk::compact {
namespace {

// The fraction contexts of format 23 (static_option::kFraction) cost some
// decoding speed: the encoder's choice takes them where they make the block
// smaller by more than 1/kFractionMargin (at all with the small tune), about
// 1.5 %, which on rough terrain they seldom do.
constexpr std::size_t kFractionMargin = 64;
// The flat runs of format 23 (static_option::kFlatRuns) decode a flat spot
// as a fill: the encoder's choice takes them where they make the block at
// most kFlatRunSlack bytes larger (no larger with the small tune), which
// pays for their table on a superblock so flat that its block is a few dozen
// bytes either way. Where runs are short, they cost more than they save.
constexpr std::size_t kFlatRunSlack = 8;
// They are tried only where at least 1/kFlatRunGate of the valid pixels lie
// in flat spots: elsewhere they change a block by a few bytes either way.
constexpr std::size_t kFlatRunGate = 32;
// See encode_superblock: the cliff switch is searched where MED alone comes
// within 1/kCliffGate of the fitted taps.
constexpr std::size_t kCliffGate = 16;

bool has_nodata_pixel(terrain::IntGrid const& superblock) {
    return std::any_of(superblock.nodata_mask.begin(), superblock.nodata_mask.end(), [](uint8_t m) { return m != 0; });
}

// A zero flag or sign: with its adaptive probability alone, or (in the
// refined formats) refined by its secondary estimates.
template <class Refiner>
[[gnu::always_inline]] inline void encode_flag(RangeEncoder& rc, AdaptiveBit& prob, uint32_t bit, Refiner* refiner,
                                               Prediction const& p) {
    if (refiner == nullptr) {
        rc.encode(prob, bit, kResidualShift);
        return;
    }
    rc.encode_with(refiner->refine(prob.p0, p), bit);
    prob.update(bit, kResidualShift);
    refiner->update(bit);
}

// Zero flag, sign, exponent in unary (the stop bit left out at 31; the
// first bit refined where `refined_exponent`), the first
// kModelledMantissaBits bits below the leading one adaptive, the rest at
// probability one half.
void encode_residual(RangeEncoder& rc, Probabilities& pr, Refiners* refiners, bool refined_exponent,
                     Prediction const& p, uint32_t residual) {
    encode_flag(rc, pr.zero[p.fine], residual != 0 ? 1u : 0u, refiners ? &refiners->zero : nullptr, p);
    if (residual == 0) return;
    const bool negative = (residual >> 31) != 0;
    const uint32_t magnitude = negative ? 0u - residual : residual;  // 1 .. 2^31
    encode_flag(rc, pr.sign[p.sign_context], negative ? 1u : 0u, refiners ? &refiners->sign : nullptr, p);
    const auto e = static_cast<uint32_t>(std::bit_width(magnitude)) - 1;
    auto& exponent = pr.exponent[p.context * kSpreadContexts + p.spread];
    uint32_t k = 0;
    if (refined_exponent) {
        // The first bit (the stop bit when e = 0), refined.
        const uint32_t bit = e > 0 ? 1u : 0u;
        rc.encode_with(refiners->exponent.refine(exponent[0].p0, p), bit);
        exponent[0].update(bit, kMagnitudeShift);
        refiners->exponent.update(bit);
        k = 1;
    }
    for (; k < e; ++k) rc.encode(exponent[k], 1, kMagnitudeShift);
    if (e < kExponentBits - 1 && e >= k) rc.encode(exponent[e], 0, kMagnitudeShift);
    const uint32_t modelled = std::min(e, kModelledMantissaBits);
    auto& mantissa = pr.mantissa[p.context][e];
    uint32_t node = 1;
    for (uint32_t j = 0; j < modelled; ++j) {
        const uint32_t bit = (magnitude >> (e - 1 - j)) & 1u;
        rc.encode(mantissa[node], bit, kMagnitudeShift);
        node = 2 * node + bit;
    }
    const uint32_t rest = e - modelled;
    if (rest > 0) rc.encode_direct(magnitude & ((1u << rest) - 1), rest);
}

// Codes the superblock as a block of `format` (with `options` in format 22)
// laid out as `layout`: a strided layout codes the quotients by `stride`,
// which must then be the superblock's; a fitted one blends in `taps`, which
// must then be given.
void encode_block(terrain::IntGrid const& superblock, uint8_t format, uint8_t options, BlockLayout const& layout,
                  std::optional<ValueStride> const& stride, const FittedTaps* taps, std::vector<uint8_t>& out,
                  Probabilities* final_state) {
    const uint32_t w = superblock.width, h = superblock.height;
    const std::size_t n = std::size_t{w} * h;
    const uint8_t* mask = superblock.nodata_mask.empty() ? nullptr : superblock.nodata_mask.data();
    const bool has_nodata = has_nodata_pixel(superblock);

    out.push_back(format);
    if (format == kAdaptiveFormat) out.push_back(options);
    std::vector<int32_t> values(superblock.values.begin(), superblock.values.end());
    if (layout.strided) {
        write_stride(*stride, out);
        for (std::size_t i = 0; i < n; ++i)
            if (mask == nullptr || mask[i] == 0) values[i] = stride->quotient(values[i]);
    }
    if (layout.fitted) write_taps(*taps, out);
    RangeEncoder rc(out);
    rc.encode_direct(has_nodata ? 1u : 0u, 1);

    // NoData pixels take their prediction, exactly as the decoder will fill them.
    PixelModel model(w, layout.model, layout.fitted ? taps : nullptr);
    Probabilities& pr = *model.probabilities;
    const auto refiners = layout.model >= kRefinedFormat ? std::make_unique<Refiners>() : nullptr;
    for (uint32_t y = 0; y < h; ++y) {
        model.start_row();
        for (uint32_t x = 0; x < w; ++x) {
            const std::size_t i = std::size_t{y} * w + x;
            bool nodata = false;
            if (has_nodata) {
                nodata = mask[i] != 0;
                rc.encode(pr.nodata[PixelModel::nodata_context(mask, w, x, y)], nodata ? 1u : 0u, kNodataShift);
            }
            const Prediction p = model.predict(values.data(), x, y);
            if (nodata) {
                values[i] = p.value;
            } else {
                encode_residual(rc, pr, refiners.get(), layout.refined_exponent, p,
                                static_cast<uint32_t>(values[i]) - static_cast<uint32_t>(p.value));
            }
            model.update(p, x, values[i], !nodata);
        }
        if (has_nodata && layout.row_fill)
            fill_row_from_nearest(values.data() + std::size_t{y} * w, mask + std::size_t{y} * w, w);
    }
    rc.flush();
    if (final_state != nullptr) *final_state = pr;
}

// The stride of a superblock coded with one: std::invalid_argument where its
// values lie on none.
ValueStride required_stride(terrain::IntGrid const& superblock) {
    const std::optional<ValueStride> stride = find_stride(superblock);
    if (!stride)
        throw std::invalid_argument(
            "strided compact blocks (formats 9 to 11, 13, 17 to 19 and 21, and the stride option) need valid "
            "values on a common stride of 2 or more");
    return *stride;
}

// encode_block of a forced format and options: finds the stride and fits the
// taps the layout needs.
void encode_forced(terrain::IntGrid const& superblock, uint8_t format, uint8_t options, BlockLayout const& layout,
                   std::vector<uint8_t>& out, Probabilities* final_state) {
    std::optional<ValueStride> stride;
    if (layout.strided) stride = required_stride(superblock);
    // The weights are the same for the values and their quotients (up to
    // rounding): one fit serves both. Too few pixels to fit: zero weights.
    const FittedTaps taps = layout.fitted ? fit_taps(superblock, superblock.values.data()).value_or(FittedTaps{})
                                          : FittedTaps{};
    encode_block(superblock, format, options, layout, stride, &taps, out, final_state);
}


// The cliff switch (static_option::kCliff): the taps are fitted again without
// the pixels whose gradient alone puts them in the cliff context or above
// (fit_taps leaves out every pixel with such a pixel among its taps), so the
// cliffs, predicted by MED, no longer bend the weights fitted to the terrain
// between them; without enough pixels left the block's taps serve. Searched
// from the cliff contexts kCliffProbe, kCliffFirst, kCliffFirst + 4, ... to
// the last below 32, then 2 and 1 either side of the smallest block so far:
// its size rises about steadily either side of the best context.
constexpr uint32_t kCliffFirst = 8;
constexpr uint32_t kCliffProbe = 16;

// The least activity of a cliff context (context_of).
uint32_t least_activity(uint32_t context) {
    return context < 2 ? context : (2u + (context & 1)) << (context / 2 - 1);
}

// The taps refitted for each cliff context the search tries. The gradients
// are worked out once: a context's pixels are those whose gradient reaches
// its least activity. The first refit marks them in a copy of the
// superblock's mask and fits; the search seldom goes further, but where it
// does, the fits of all contexts are summed in one pass (ThresholdFits),
// unless their sums could be inexact, when each refit fits alone again.
class CliffRefits {
public:
    CliffRefits(terrain::IntGrid const& superblock, std::optional<ValueStride> const& stride)
        : superblock_(superblock), kept_(superblock) {
        const uint32_t w = superblock.width, h = superblock.height;
        const std::size_t n = std::size_t{w} * h;
        if (kept_.nodata_mask.empty()) kept_.nodata_mask.assign(n, 0);
        const StaticPredictor med(nullptr, w);
        std::vector<int32_t> quotients;
        const int32_t* values = superblock.values.data();
        if (stride) {
            quotients.assign(superblock.values.begin(), superblock.values.end());
            for (std::size_t i = 0; i < n; ++i)
                if (kept_.nodata_mask[i] == 0) quotients[i] = stride->quotient(quotients[i]);
            values = quotients.data();
        }
        // Row 0 has no gradient; every context tried has a least activity of 1 or more.
        gradient_.assign(n, 0);
        for (uint32_t y = 1; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                gradient_[std::size_t{y} * w + x] = static_cast<uint32_t>(std::min<uint64_t>(
                    med.gradient(values + std::size_t{y} * w, x, y), std::numeric_limits<uint32_t>::max()));
    }

    // fit_taps without the pixels of cliff context `context` (1 or more) and above.
    std::optional<FittedTaps> refit(uint32_t context) {
        const uint32_t least = least_activity(context);
        if (refits_++ == 1) {
            std::vector<uint32_t> thresholds;
            for (uint32_t c = 1; c < codes::kContexts; ++c) thresholds.push_back(least_activity(c));
            fits_.emplace(superblock_, superblock_.values.data(), gradient_.data(), std::move(thresholds));
        }
        if (fits_ && fits_->exact()) return fits_->fit(least);
        const std::vector<uint8_t>& mask = superblock_.nodata_mask;
        for (std::size_t i = 0; i < gradient_.size(); ++i)
            kept_.nodata_mask[i] = static_cast<uint8_t>((!mask.empty() && mask[i] != 0) || gradient_[i] >= least);
        // Fitted to the values, as the block's taps are: they serve the quotients too.
        return fit_taps(kept_, superblock_.values.data());
    }

private:
    terrain::IntGrid const& superblock_;
    terrain::IntGrid kept_;          ///< the superblock, the pixels of the context last refitted marked NoData
    std::vector<uint32_t> gradient_;  ///< StaticPredictor::gradient of each pixel, at most 2^32 - 1
    std::optional<ThresholdFits> fits_;
    unsigned refits_ = 0;
};

void encode_cliff_block(terrain::IntGrid const& superblock, std::optional<ValueStride> const& stride,
                        FittedTaps const& taps, StaticOptions options, uint32_t context, CliffRefits& refits,
                        std::vector<uint8_t>& out) {
    const std::optional<FittedTaps> refitted = refits.refit(context);
    options.cliff = static_cast<uint8_t>(context);
    encode_static_block(superblock, stride, refitted ? &*refitted : &taps, options, out);
}

// The smallest format 23 block with the cliff switch (above); only the
// block of context kCliffProbe where that is no smaller than `to_beat`
// bytes (terrain without cliffs: the search would be wasted).
void smallest_cliff_block(terrain::IntGrid const& superblock, std::optional<ValueStride> const& stride,
                          FittedTaps const& taps, StaticOptions const& options, std::size_t to_beat,
                          std::vector<uint8_t>& best) {
    std::array<std::size_t, codes::kContexts> sizes{};
    CliffRefits refits(superblock, stride);
    std::vector<uint8_t> other;
    uint32_t best_context = 0;
    auto trial = [&](uint32_t context) {
        if (context < 1 || context >= codes::kContexts || sizes[context] != 0) return;
        other.clear();
        encode_cliff_block(superblock, stride, taps, options, context, refits, other);
        sizes[context] = other.size();
        if (best.empty() || other.size() < best.size()) {
            best.swap(other);
            best_context = context;
        }
    };
    trial(kCliffProbe);
    if (best.size() >= to_beat) return;
    for (uint32_t context = kCliffFirst; context < codes::kContexts; context += 4) trial(context);
    for (uint32_t step : {2u, 1u}) {
        const uint32_t centre = best_context;
        trial(centre - step);
        trial(centre + step);
    }
}

}  // namespace

void encode_block(terrain::IntGrid const& superblock, uint8_t format, std::vector<uint8_t>& out,
                  Probabilities* final_state) {
    encode_forced(superblock, format, 0, layout_of_format(format), out, final_state);
}

void encode_superblock(terrain::IntGrid const& superblock, std::vector<uint8_t>& out, int format, int options,
                       CompactTune tune) {
    const uint32_t w = superblock.width, h = superblock.height;
    const std::size_t n = std::size_t{w} * h;
    if (w == 0 || h == 0 || w > core::kSuperblockSize || h > core::kSuperblockSize || superblock.values.size() != n ||
        (!superblock.nodata_mask.empty() && superblock.nodata_mask.size() != n))
        throw std::invalid_argument("compact superblock must be 1 to 512 pixels a side with matching values and mask");
    if (format == kStaticFormat) {
        if (options < 0 || options > 255 || !static_option::valid(static_cast<uint8_t>(options)))
            throw std::invalid_argument("unknown compact block options");
        StaticOptions chosen;
        chosen.masked = (options & static_option::kMask) != 0;
        chosen.fraction = (options & static_option::kFraction) != 0;
        chosen.flat_runs = (options & static_option::kFlatRuns) != 0;
        if (!chosen.masked && has_nodata_pixel(superblock))
            throw std::invalid_argument("compact block format 23 codes superblocks with NoData with the mask option (16) only");
        std::optional<ValueStride> stride;
        if ((options & static_option::kStride) != 0) stride = required_stride(superblock);
        std::optional<FittedTaps> taps;
        if ((options & static_option::kTaps) != 0)
            taps = fit_taps(superblock, superblock.values.data()).value_or(FittedTaps{});
        if ((options & static_option::kCliff) == 0) {
            encode_static_block(superblock, stride, taps ? &*taps : nullptr, chosen, out);
            return;
        }
        std::vector<uint8_t> best;
        smallest_cliff_block(superblock, stride, *taps, chosen, SIZE_MAX, best);
        out.insert(out.end(), best.begin(), best.end());
        return;
    }
    if (format != kChooseFormat) {
        if (format < 0 || format >= kBlockFormats) throw std::invalid_argument("unknown compact block format");
        const auto f = static_cast<uint8_t>(format);
        if (f != kAdaptiveFormat) {
            if (options != 0) throw std::invalid_argument("compact block options need block format 22");
            encode_forced(superblock, f, 0, layout_of_format(f), out, nullptr);
            return;
        }
        const auto layout = options >= 0 && options < 256 ? layout_of_options(static_cast<uint8_t>(options)) : std::nullopt;
        if (!layout) throw std::invalid_argument("unknown compact block options");
        encode_forced(superblock, f, static_cast<uint8_t>(options), *layout, out, nullptr);
        return;
    }
    // Blocks are written in format 22: the pixel model with secondary
    // estimation and trained initial probabilities, the refined exponent,
    // the quotients where the values lie on a common stride, fitted taps
    // where enough pixels fit them, and the row fill where there is NoData
    // (without NoData it changes nothing). Small superblocks (tiles, clipped
    // edges), where the sharper weights or no mixing at all pay most often,
    // are coded with every weighting, and with and without the stride (whose
    // 8 bytes may outweigh what it saves on a few pixels) and the taps (with
    // the gentle weighting), keeping the smallest block (the lowest options
    // on a tie); a large one is worth the extra passes too rarely.
    const std::optional<ValueStride> stride = find_stride(superblock);
    const std::optional<FittedTaps> taps = fit_taps(superblock, superblock.values.data());
    const FittedTaps* fitted = taps ? &*taps : nullptr;
    const auto nodata_pixels = static_cast<std::size_t>(std::count_if(
        superblock.nodata_mask.begin(), superblock.nodata_mask.end(), [](uint8_t m) { return m != 0; }));
    const bool nodata = nodata_pixels > 0;
    const auto always = static_cast<uint8_t>(option::kRefinedExponent | (nodata ? option::kRowFill : 0));
    auto encode = [&](uint8_t options, std::vector<uint8_t>& to) {
        encode_block(superblock, kAdaptiveFormat, options, *layout_of_options(options), stride, fitted, to, nullptr);
    };
    const std::size_t start = out.size();
    // Every superblock is also coded in format 23 (static codes; with the
    // NoData mask where it has NoData), which decodes several times as fast.
    // With the balanced tune it is kept unless the adaptive block is smaller
    // by more than 1/kStaticMargin of its size; with the small tune unless
    // the adaptive block is smaller at all; with the fast tune always (and the
    // adaptive block is not even tried). A format 23 block with taps is also
    // coded with the fraction contexts, which decode a little more slowly:
    // with the small tune they are kept when the block gets smaller at all,
    // else only when it gets smaller by more than 1/kFractionMargin. And it
    // is coded without the taps, by MED alone, which is kept where it is no
    // larger: linear taps blend across cliffs (a coast levelled to sea
    // level, a clipped surface) where MED takes one side. Before all these,
    // where flat spots are common enough (kFlatRunGate), it is coded with the
    // flat runs, which every later trial keeps where they cost at most
    // kFlatRunSlack bytes more.
    // `smallest` is the smallest of the format 23 blocks passed over (the one
    // without the flat runs, the one with the fraction contexts): where the
    // one these rules prefer is too large to beat format 22, it may still do.
    std::vector<uint8_t> fast, smallest;
    auto pass_over = [&smallest](std::vector<uint8_t>& block) {
        if (smallest.empty() || block.size() < smallest.size()) smallest.swap(block);
    };
    StaticOptions static_options;
    static_options.masked = nodata;
    // Each block with the taps comes with its twin with the fraction
    // contexts, from the same pass over the pixels.
    std::vector<uint8_t> fast_fraction;
    const std::size_t flat_pixels = encode_static_block(superblock, stride, fitted, static_options, fast,
                                                        fitted != nullptr ? &fast_fraction : nullptr);
    if (flat_pixels * kFlatRunGate >= n - nodata_pixels) {
        // The flat runs, where they cost little: every other block below
        // has them too.
        std::vector<uint8_t> flat, flat_fraction;
        StaticOptions with_flat_runs = static_options;
        with_flat_runs.flat_runs = true;
        encode_static_block(superblock, stride, fitted, with_flat_runs, flat,
                            fitted != nullptr ? &flat_fraction : nullptr);
        const std::size_t slack = tune == CompactTune::kSmall ? 0 : kFlatRunSlack;
        if (flat.size() <= fast.size() + slack) {
            fast.swap(flat);
            fast_fraction.swap(flat_fraction);
            static_options.flat_runs = true;
            pass_over(flat);
        }
    }
    if (fitted != nullptr) {
        std::vector<uint8_t> other, med;
        other.swap(fast_fraction);
        const std::size_t margin = tune == CompactTune::kSmall ? 0 : fast.size() / kFractionMargin;
        if (other.size() + margin < fast.size()) {
            fast.swap(other);
            static_options.fraction = true;
        } else {
            pass_over(other);
        }
        // The cliff switch is searched (a refit of the taps each time) only
        // where MED alone comes within 1/kCliffGate of the taps: where the
        // taps win by more, the superblock has no cliffs they blend across.
        encode_static_block(superblock, stride, nullptr, static_options, med);
        if (med.size() <= fast.size() + fast.size() / kCliffGate) {
            other.clear();
            smallest_cliff_block(superblock, stride, *fitted, static_options, fast.size(), other);
            if (other.size() < fast.size()) fast.swap(other);
        }
        if (med.size() <= fast.size()) fast.swap(med);
    }
    if (!smallest.empty() && smallest.size() >= fast.size()) smallest.clear();
    if (tune == CompactTune::kFast) {
        out.insert(out.end(), fast.begin(), fast.end());
        return;
    }
    auto keep_faster = [&] {
        const std::size_t adaptive = out.size() - start;
        const std::size_t margin = tune == CompactTune::kSmall ? 0 : adaptive / kStaticMargin;
        const std::vector<uint8_t>* kept = fast.size() <= adaptive + margin       ? &fast
                                           : !smallest.empty() && smallest.size() <= adaptive + margin ? &smallest
                                                                                                        : nullptr;
        if (kept != nullptr) {
            out.resize(start);
            out.insert(out.end(), kept->begin(), kept->end());
        }
    };
    if (n > kTrialPixels) {
        encode(static_cast<uint8_t>(always | (stride ? option::kStride : 0) | (taps ? option::kTaps : 0)), out);
        keep_faster();
        return;
    }
    std::vector<uint8_t> trials;
    for (uint8_t extra : {uint8_t{0}, option::kStride, option::kTaps, static_cast<uint8_t>(option::kStride | option::kTaps)}) {
        if ((!stride && (extra & option::kStride) != 0) || (!taps && (extra & option::kTaps) != 0)) continue;
        const uint8_t weightings = (extra & option::kTaps) != 0 ? 1 : kWeightings;
        for (uint8_t weighting = 0; weighting < weightings; ++weighting)
            trials.push_back(static_cast<uint8_t>(always | extra | weighting));
    }
    std::vector<uint8_t> trial;
    for (const uint8_t options : trials) {
        trial.clear();
        encode(options, trial);
        if (out.size() == start || trial.size() < out.size() - start) {
            out.resize(start);
            out.insert(out.end(), trial.begin(), trial.end());
        }
    }
    keep_faster();
}

}  // namespace ryk::compact
