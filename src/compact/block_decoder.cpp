#include <algorithm>
#include <bit>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/errors.hpp"
#include "compact/block_layout.hpp"
#include "compact/nodata_fill.hpp"
#include "compact/pixel_model.hpp"
#include "compact/range_decoder.hpp"
#include "compact/static_block.hpp"
#include "compact/value_stride.hpp"
#include "compact/compact.hpp"

namespace ryk::compact {
namespace {

using core::throw_corrupt;

// A zero flag or sign: with its adaptive probability alone, or (in the
// refined formats) refined by its secondary estimates.
template <bool kRefined, class Refiner>
[[gnu::always_inline]] inline uint32_t decode_flag(RangeDecoder& rc, AdaptiveBit& prob, Refiner* refiner,
                                                   Prediction const& p) {
    if constexpr (!kRefined) {
        return rc.decode(prob, kResidualShift);
    } else {
        const uint32_t bit = rc.decode_with(refiner->refine(prob.p0, p));
        prob.update(bit, kResidualShift);
        refiner->update(bit);
        return bit;
    }
}

template <bool kRefined, bool kRefinedExponent>
uint32_t decode_residual(RangeDecoder& rc, Probabilities& pr, Refiners* refiners, Prediction const& p) {
    if (decode_flag<kRefined>(rc, pr.zero[p.fine], kRefined ? &refiners->zero : nullptr, p) == 0) return 0;
    const bool negative = decode_flag<kRefined>(rc, pr.sign[p.sign_context], kRefined ? &refiners->sign : nullptr, p) != 0;
    auto& exponent = pr.exponent[p.context * kSpreadContexts + p.spread];
    uint32_t e = 0;
    if constexpr (kRefinedExponent) {
        // The first bit (the stop bit when e = 0), refined.
        const uint32_t bit = rc.decode_with(refiners->exponent.refine(exponent[0].p0, p));
        exponent[0].update(bit, kMagnitudeShift);
        refiners->exponent.update(bit);
        if (bit != 0) {
            e = 1;
            while (e < kExponentBits - 1 && rc.decode(exponent[e], kMagnitudeShift) != 0) ++e;
        }
    } else {
        while (e < kExponentBits - 1 && rc.decode(exponent[e], kMagnitudeShift) != 0) ++e;
    }
    const uint32_t modelled = std::min(e, kModelledMantissaBits);
    auto& mantissa = pr.mantissa[p.context][e];
    uint32_t node = 1;
    for (uint32_t j = 0; j < modelled; ++j) node = 2 * node + rc.decode(mantissa[node], kMagnitudeShift);
    const uint32_t rest = e - modelled;
    // node holds the leading one and the modelled bits.
    uint32_t magnitude = node;
    if (rest > 0) magnitude = (magnitude << rest) | rc.decode_direct(rest);
    return negative ? 0u - magnitude : magnitude;
}

// Decodes rows 0 .. last - 1 of the block; one instance per kind of block,
// so the blocks without secondary estimation pay nothing for it. With
// `fill_rows`, the NoData pixels of each row take the row fill once it is decoded.
// Never inlined into decode_superblock, which owns the model and the
// refiners: its calls then have no cleanup pending should they throw, which
// where exceptions are emulated (WebAssembly built with Emscripten's
// JavaScript exceptions) would make each a round trip through JavaScript,
// one per pixel.
template <bool kRefined, bool kRefinedExponent, bool kNodata>
[[gnu::noinline]] void decode_rows(RangeDecoder& rc, PixelModel& model, Refiners* refiners, int32_t* values,
                                   uint8_t* mask, uint32_t w, uint32_t last, bool fill_rows) {
    Probabilities& pr = *model.probabilities;
    if constexpr (!kNodata) std::fill(mask, mask + std::size_t{last} * w, uint8_t{0});
    for (uint32_t y = 0; y < last; ++y) {
        model.start_row();
        for (uint32_t x = 0; x < w; ++x) {
            const std::size_t i = std::size_t{y} * w + x;
            bool nodata = false;
            if constexpr (kNodata) {
                nodata = rc.decode(pr.nodata[PixelModel::nodata_context(mask, w, x, y)], kNodataShift) != 0;
                mask[i] = nodata ? 1 : 0;
            }
            const Prediction p = model.predict(values, x, y);
            if (nodata) {
                values[i] = p.value;
            } else {
                const uint32_t residual = decode_residual<kRefined, kRefinedExponent>(rc, pr, refiners, p);
                values[i] = static_cast<int32_t>(static_cast<uint32_t>(p.value) + residual);
            }
            model.update(p, x, values[i], !nodata);
        }
        if (kNodata && fill_rows) fill_row_from_nearest(values + std::size_t{y} * w, mask + std::size_t{y} * w, w);
        // A corrupt block may claim far more bits than it holds: stop early.
        if (rc.overrun() > 8) throw_corrupt("compact block ends before its last pixel");
    }
}

// Dispatches to the instance of decode_rows for the block's kind.
template <bool kRefined, bool kRefinedExponent>
void decode_rows_of(bool has_nodata, RangeDecoder& rc, PixelModel& model, Refiners* refiners, int32_t* values,
                    uint8_t* mask, uint32_t w, uint32_t last, bool fill_rows) {
    if (has_nodata)
        decode_rows<kRefined, kRefinedExponent, true>(rc, model, refiners, values, mask, w, last, fill_rows);
    else
        decode_rows<kRefined, kRefinedExponent, false>(rc, model, refiners, values, mask, w, last, fill_rows);
}

}  // namespace

void decode_superblock(const uint8_t* bytes, std::size_t size, terrain::IntGrid& superblock, uint32_t rows) {
    const uint32_t w = superblock.width, h = superblock.height;
    const uint32_t last = std::min(rows, h);
    const std::size_t n = std::size_t{w} * h;
    if (w == 0 || h == 0 || w > core::kSuperblockSize || h > core::kSuperblockSize ||
        superblock.values.size() != n || superblock.nodata_mask.size() != n)
        throw std::invalid_argument("compact superblock must be 1 to 512 pixels a side with values and mask sized");
    if (size == 0) throw_corrupt("empty compact block");
    const uint8_t format = bytes[0];
    if (format == kStaticFormat) {
        decode_static_block(bytes, size, superblock, rows);
        return;
    }
    if (format >= kBlockFormats) throw_corrupt("unknown compact block format " + std::to_string(format));

    std::size_t header = 1;
    BlockLayout layout;
    if (format == kAdaptiveFormat) {
        if (size < 2) throw_corrupt("compact block ends before its options");
        const auto of_options = layout_of_options(bytes[1]);
        if (!of_options) throw_corrupt("invalid compact block options " + std::to_string(bytes[1]));
        layout = *of_options;
        header = 2;
    } else {
        layout = layout_of_format(format);
    }
    std::optional<ValueStride> stride;
    if (layout.strided) {
        if (size < header + kStrideBytes) throw_corrupt("compact block ends before its stride");
        stride = read_stride(bytes + header);
        header += kStrideBytes;
    }
    std::optional<FittedTaps> taps;
    if (layout.fitted) {
        if (size < header + kTapBytes) throw_corrupt("compact block ends before its fitted taps");
        taps = read_taps(bytes + header);
        header += kTapBytes;
    }

    RangeDecoder rc(bytes + header, size - header);
    const bool has_nodata = rc.decode_direct(1) != 0;
    int32_t* values = superblock.values.data();
    uint8_t* mask = superblock.nodata_mask.data();
    PixelModel model(w, layout.model, taps ? &*taps : nullptr);
    if (layout.model >= kRefinedFormat) {
        const auto refiners = std::make_unique<Refiners>();
        if (layout.refined_exponent)
            decode_rows_of<true, true>(has_nodata, rc, model, refiners.get(), values, mask, w, last, layout.row_fill);
        else
            decode_rows_of<true, false>(has_nodata, rc, model, refiners.get(), values, mask, w, last, layout.row_fill);
    } else {
        decode_rows_of<false, false>(has_nodata, rc, model, nullptr, values, mask, w, last, layout.row_fill);
    }
    if (rc.overrun() != 0) throw_corrupt("compact block ends before its last pixel");
    // The model decoded quotients: scale them back.
    if (stride)
        for (std::size_t i = 0, end = std::size_t{last} * w; i < end; ++i) values[i] = stride->value(values[i]);
    // A partial decode leaves the rest of the block unread.
    if (last < h) return;
    if (rc.unread() != 0) throw_corrupt("compact block has " + std::to_string(rc.unread()) + " bytes after its last pixel");
}

}  // namespace ryk::compact
