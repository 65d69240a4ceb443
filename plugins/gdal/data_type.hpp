// The band data type of DATA_TYPE=AUTO: the smallest of Int16, UInt16, Int32,
// Float32 and Float64 that holds every value of the file exactly.
//
// The values are those the default Float64 band delivers: q x precision for
// every valid pixel (q its quantized value) and, when the file has one, the
// NoData value. The range and exactness of the q x precision depend on the
// data, so the rule decodes the whole file once (one row of superblocks at a
// time) and checks every valid value:
//   - Int16, UInt16 or Int32, the first whose range holds them all, when every
//     value is an integer (always the case for a whole-number precision below
//     2^53 / max |q|; a NaN NoData value rules the integer types out);
//   - else Float32 when every value survives the round trip through float
//     (a NaN NoData value does);
//   - else Float64, which holds every value by construction.
// A file with no valid pixel and no NoData value is Int16.
#pragma once

#include <gdal.h>

#include "ryk/container.hpp"

namespace ryk::gdal_plugin {

/// What one pass over the values learns.
struct ValueSummary {
    double minimum = 0.0;
    double maximum = 0.0;
    bool any = false;          ///< at least one value
    bool integral = true;      ///< every value a whole number
    bool float_exact = true;   ///< every value unchanged by a round trip through float
    bool has_nan = false;      ///< the NoData value is NaN

    void add(double value);
};

/// The type chosen for a summary (the rule above).
GDALDataType smallest_exact_type(ValueSummary const& summary);

/// Decodes the whole file on `threads` workers and applies the rule. Throws
/// the library's std::runtime_error for a corrupt file.
GDALDataType smallest_exact_type(container::RykReader& reader, unsigned threads);

}  // namespace ryk::gdal_plugin
