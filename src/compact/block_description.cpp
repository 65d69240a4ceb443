// describe_block: a compact block's first bytes in words, for reports that
// show which coding each superblock got. It reads the same bytes the decoder
// reads first (format, options) through the same layout tables, so the words
// cannot drift from what the decoder does.
#include <stdexcept>
#include <string>

#include "core/errors.hpp"
#include "compact/block_layout.hpp"
#include "compact/static_block.hpp"
#include "compact/compact.hpp"

namespace ryk::compact {
namespace {

using core::throw_corrupt;

const char* weighting_name(uint8_t model) {
    switch (model % kWeightings) {
        case 0: return "gentle";
        case 1: return "sharp";
        default: return "unmixed";
    }
}

}  // namespace

std::string describe_block(const uint8_t* bytes, std::size_t size) {
    if (size == 0) throw_corrupt("empty compact block");
    const uint8_t format = bytes[0];
    if (format == kStaticFormat) {
        if (size < 2) throw_corrupt("compact block ends before its options");
        if (!static_option::valid(bytes[1]))
            throw_corrupt("invalid compact block options " + std::to_string(bytes[1]));
        std::string words = "static";
        if ((bytes[1] & static_option::kStride) != 0) words += ", stride";
        if ((bytes[1] & static_option::kTaps) != 0) words += ", taps";
        if ((bytes[1] & static_option::kMask) != 0) words += ", NoData mask";
        if ((bytes[1] & static_option::kFraction) != 0) words += ", fraction contexts";
        if ((bytes[1] & static_option::kCliff) != 0) words += ", cliff switch";
        if ((bytes[1] & static_option::kFlatRuns) != 0) words += ", flat runs";
        return words;
    }
    if (format >= kBlockFormats) throw_corrupt("unknown compact block format " + std::to_string(format));
    BlockLayout layout = layout_of_format(format);
    if (format == kAdaptiveFormat) {
        if (size < 2) throw_corrupt("compact block ends before its options");
        const auto of_options = layout_of_options(bytes[1]);
        if (!of_options) throw_corrupt("invalid compact block options " + std::to_string(bytes[1]));
        layout = *of_options;
    }
    // Formats 0 to 5 start from untrained probabilities: old files only, named by number.
    std::string words = layout.model < kPrimedFormat ? "adaptive (format " + std::to_string(format) + ")" : "adaptive";
    words += ", ";
    words += weighting_name(layout.model);
    if (layout.strided) words += ", stride";
    if (layout.fitted) words += ", taps";
    if (layout.row_fill) words += ", row fill";
    return words;
}

}  // namespace ryk::compact
