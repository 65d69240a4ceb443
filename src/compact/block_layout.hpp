// How a compact block is coded, as its first bytes say: the pixel model's
// format, and which of the stride, the fitted taps, the row fill and the
// refined exponent it uses. Formats 0 to 21 each stand for one fixed layout;
// format 22 is followed by an options byte that sets each
// feature on its own, so that a new feature takes a new option bit instead of
// a new format for every combination with the others.
#pragma once

#include <cstdint>
#include <optional>

#include "compact/pixel_model.hpp"

namespace ryk::compact {

/// First byte of every compact block: which mixing weights the block uses,
/// and whether its zero flags and signs are coded with secondary estimation.
/// Format 0 weighs the sub-predictors gently by their recent errors, format 1
/// sharply (better where the sub-predictors disagree, as on rough terrain
/// seen through NoData), format 2 not at all: it predicts W + N - NW alone
/// (best where a block is too small for the weights to learn anything).
/// Formats 3, 4 and 5 are formats 0, 1 and 2 with secondary estimation;
/// formats 6, 7 and 8 are formats 3, 4 and 5 whose adaptive probabilities
/// start from trained values instead of one half. Formats 9, 10 and 11 code
/// the quotients of values on a common stride with formats 6, 7 and 8
/// (value_stride.hpp). Formats 12 and 13 are formats 6 and 9 whose mixed
/// prediction is blended with a predictor fitted to the block
/// (fitted_taps.hpp). Formats 14 to 21 are formats 6 to 13 whose NoData
/// pixels take the value of their row's nearest valid pixel once the row is
/// decoded (nodata_fill.hpp). Format 22 is followed by an options byte
/// that chooses the weighting and each of these features, and more, on its
/// own (below).
inline constexpr uint8_t kBlockFormats = 23;
/// The first format of quotients by a stride.
inline constexpr uint8_t kStridedFormat = 9;
/// The first format with fitted taps: 12 (format 6 with them), 13 (format 9 with them).
inline constexpr uint8_t kFittedFormat = 12;
/// The first format that fills NoData from its row: 14 to 21 are 6 to 13 with the row fill.
inline constexpr uint8_t kRowFillFormat = 14;
inline constexpr uint8_t kRowFillOffset = kRowFillFormat - kPrimedFormat;

// The layout of the numbered formats 0 to 21.

/// Whether NoData pixels of a block of `format` take their row's nearest valid value.
constexpr bool fills_rows(uint8_t format) { return format >= kRowFillFormat; }
/// The format that codes a block of `format` exactly alike but for the row fill.
constexpr uint8_t without_row_fill(uint8_t format) {
    return fills_rows(format) ? static_cast<uint8_t>(format - kRowFillOffset) : format;
}
/// Whether a block of `format` codes the quotients of a stride.
constexpr bool is_strided(uint8_t format) {
    format = without_row_fill(format);
    return format >= kFittedFormat ? format == kFittedFormat + 1 : format >= kStridedFormat;
}
/// Whether a block of `format` carries fitted taps.
constexpr bool is_fitted(uint8_t format) { return without_row_fill(format) >= kFittedFormat; }
/// The format whose pixel model codes a block of block format `format`
/// (besides its stride, its fitted taps and its row fill).
constexpr uint8_t model_format(uint8_t format) {
    format = without_row_fill(format);
    return format >= kFittedFormat    ? kPrimedFormat
           : format >= kStridedFormat ? static_cast<uint8_t>(format - kWeightings)
                                      : format;
}

/// The adaptive block the encoder writes (format 22): the pixel model of
/// formats 6 to 8, its features chosen by the options byte that follows the
/// format byte. Formats 0 to 21 are fixed layouts of it that older files
/// hold; kStaticFormat (static_block.hpp) is the fast block of static codes.
inline constexpr uint8_t kAdaptiveFormat = 22;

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

/// The layout of a block of the numbered format `format` (below kAdaptiveFormat).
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
