// How a compact block is coded, as its first bytes say: the pixel model's
// format, and which of the stride, the fitted taps, the row fill and the
// refined exponent it uses. Formats 0 to 21 each stand for one fixed layout
// (pixel_model.hpp); format 22 is followed by an options byte that sets each
// feature on its own, so that a new feature takes a new option bit instead of
// a new format for every combination with the others.
#pragma once

#include <cstdint>
#include <optional>

#include "compact/pixel_model.hpp"

namespace ryk::compact {

/// The format whose second byte holds the block's options.
inline constexpr uint8_t kOptionsFormat = 22;

/// The options byte of format 22. Bits 0 and 1 hold the weighting (0 gentle,
/// 1 sharp, 2 none; the pixel model is that of format 6, 7 or 8); the others
/// each add one feature. Bits 6 and 7 are reserved (a block with either set,
/// or with weighting 3, is refused).
namespace option {
inline constexpr uint8_t kWeighting = 0x03;
inline constexpr uint8_t kStride = 0x04;
inline constexpr uint8_t kTaps = 0x08;
inline constexpr uint8_t kRowFill = 0x10;
inline constexpr uint8_t kRefinedExponent = 0x20;
inline constexpr uint8_t kKnown = 0x3F;
}  // namespace option

struct BlockLayout {
    uint8_t model = kPrimedFormat;  ///< the pixel model's format, 0 to 8
    bool strided = false;           ///< codes the quotients by a stride (value_stride.hpp)
    bool fitted = false;            ///< blends in fitted taps (fitted_taps.hpp)
    bool row_fill = false;          ///< fills NoData from its row (nodata_fill.hpp)
    /// The first exponent bit is refined by the fraction and the lean of the prediction.
    bool refined_exponent = false;
};

/// The layout of a block of the numbered format `format` (below kOptionsFormat).
constexpr BlockLayout layout_of_format(uint8_t format) {
    return {model_format(format), is_strided(format), is_fitted(format), fills_rows(format), false};
}

/// The layout of a format 22 block with `options`; nothing for invalid options.
constexpr std::optional<BlockLayout> layout_of_options(uint8_t options) {
    const uint8_t weighting = options & option::kWeighting;
    if ((options & ~option::kKnown) != 0 || weighting >= kWeightings) return std::nullopt;
    return BlockLayout{static_cast<uint8_t>(kPrimedFormat + weighting), (options & option::kStride) != 0,
                       (options & option::kTaps) != 0, (options & option::kRowFill) != 0,
                       (options & option::kRefinedExponent) != 0};
}

}  // namespace ryk::compact
