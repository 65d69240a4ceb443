/*
 * Reports the library version, rejects precisions the codec cannot use, and finds the smallest
 * sample type for a file's values from its directory, without decoding a block.
 */
#include <algorithm>
#include <stdexcept>

#include "ryk/api.hpp"
#include "coding/coding.hpp"

namespace ryk::api {

const char* version() { return "0.3.0"; }

void validate_precision(int32_t pipeline_id, double precision) {
    // Negated so that NaN, which fails every comparison, is rejected too.
    if (!(precision > 0.0)) throw std::invalid_argument("precision must be > 0");
    if (pipeline_id == 1 && precision < 1.0)
        throw std::invalid_argument("wavelet pipeline requires precision >= 1.0");
    // Fractional precisions split values by round(1 / precision); a divisor
    // that does not fit in int32 would make every file unusable.
    if (coding::CodingParameters::make(precision, 0, pipeline_id, false, 0).scale == 0)
        throw std::invalid_argument("precision too small: 1 / precision must fit in a 32-bit integer");
}

std::optional<terrain::SampleType> directory_sample_type(FileInfo const& info) {
    // Without one value record per block the range could miss some blocks, so no type is given.
    if (info.values.empty() || info.values.size() != info.blocks.size()) return std::nullopt;
    const container::RykHeader& h = info.header;
    const auto range = container::value_range(info.values);
    std::optional<double> nodata;
    if (h.flags & container::kFlagHasNodata) nodata = h.nodata_value;
    return terrain::smallest_exact_type(range ? range->first : 0, range ? range->second : 0, range.has_value(),
                                        h.precision, nodata);
}

}  // namespace ryk::api
