/*
 * Picks the narrowest GDAL type that loses no value of a raster. The overload for a reader first
 * asks the value ranges stored in the directory and returns at once when they settle the type.
 * Otherwise it decodes the grid strip by strip, folds the NoData value and the valid pixels into a
 * ValueSummary, and passes that to the other overload.
 */
#include "api/blocks.hpp"
#include "data_type.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "coding/coding.hpp"

namespace ryk::gdal_plugin {

void ValueSummary::add(double value) {
    // Kept out of the range: a NaN stored first would stay as minimum and maximum, since no later
    // comparison with it is true.
    if (std::isnan(value)) {
        has_nan = true;
        return;
    }
    if (!any || value < minimum) minimum = value;
    if (!any || value > maximum) maximum = value;
    any = true;
    if (integral && std::trunc(value) != value) integral = false;  // also false for infinities
    // 0.5 survives the round trip; 0.1 comes back as about 0.1000000015 and clears the flag.
    if (float_exact && static_cast<double>(static_cast<float>(value)) != value) float_exact = false;
}

GDALDataType smallest_exact_type(ValueSummary const& s) {
    if (!s.has_nan && s.integral) {
        // An infinity equals its own truncation, so these bounds are what keep it out of the
        // integer types. With no values each range fits, and Int16, tested first, wins.
        const auto fits = [&](double lo, double hi) { return !s.any || (s.minimum >= lo && s.maximum <= hi); };
        if (fits(-32768.0, 32767.0)) return GDT_Int16;
        if (fits(0.0, 65535.0)) return GDT_UInt16;
        if (fits(-2147483648.0, 2147483647.0)) return GDT_Int32;
    }
    // Whole numbers beyond Int32 end here too: 4294967296 is a power of two and fits Float32,
    // while 4294967295 needs 32 significant bits and so Float64.
    return s.float_exact ? GDT_Float32 : GDT_Float64;
}

GDALDataType smallest_exact_type(container::RykReader& reader, unsigned threads) {
    const container::RykHeader& header = reader.header;
    // The directory's value ranges decide it without decoding, where they can.
    if (!reader.extension.values.empty() && reader.extension.values.size() == reader.entries.size()) {
        const auto range = container::value_range(reader.extension.values);
        std::optional<double> nodata;
        if (header.flags & container::kFlagHasNodata) nodata = header.nodata_value;
        // The zeros stand in for a missing range, which has_value() reports; an empty result falls
        // through to decoding.
        if (const auto type = terrain::smallest_exact_type(range ? range->first : 0, range ? range->second : 0,
                                                           range.has_value(), header.precision, nodata)) {
            switch (*type) {
                case terrain::SampleType::int16: return GDT_Int16;
                case terrain::SampleType::uint16: return GDT_UInt16;
                case terrain::SampleType::int32: return GDT_Int32;
                case terrain::SampleType::float32: return GDT_Float32;
                case terrain::SampleType::float64: return GDT_Float64;
            }
        }
    }
    ValueSummary summary;
    // Added by hand because the loop below skips masked pixels, yet the band must be able to hold
    // this value.
    if (header.flags & container::kFlagHasNodata) summary.add(header.nodata_value);

    // One row of superblocks at a time keeps the memory to 512 rows of the grid.
    constexpr uint32_t kRows = core::kSuperblockSize;
    terrain::IntGrid strip;
    for (uint32_t y = 0; y < header.height; y += kRows) {
        strip.width = header.width;
        // The last strip may be shorter: a height of 1300 gives strips of 512, 512 and 276 rows.
        strip.height = std::min(kRows, header.height - y);
        strip.values.assign(std::size_t{strip.width} * strip.height, 0);
        strip.nodata_mask.assign(strip.values.size(), 0);
        ryk::api::detail::decode_blocks(reader, strip, 0, static_cast<int>(y), static_cast<int>(strip.width),
                                   static_cast<int>(strip.height), threads);
        for (std::size_t i = 0; i < strip.values.size(); ++i)
            if (strip.nodata_mask[i] == 0) summary.add(static_cast<double>(strip.values[i]) * header.precision);
    }
    return smallest_exact_type(summary);
}

}  // namespace ryk::gdal_plugin
