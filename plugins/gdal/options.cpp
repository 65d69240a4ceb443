#include "options.hpp"

#include <cpl_conv.h>
#include <cpl_string.h>

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace ryk::gdal_plugin {

const char* const kOpenOptionList =
    "<OpenOptionList>"
    "  <Option name='DATA_TYPE' type='string-select' default='FLOAT64' description='Band data type: FLOAT64, "
    "or AUTO for the smallest of Int16, UInt16, Int32, Float32 and Float64 that holds every value exactly "
    "(decodes the whole file once when opened)'>"
    "    <Value>FLOAT64</Value>"
    "    <Value>AUTO</Value>"
    "  </Option>"
    "  <Option name='NUM_THREADS' type='string' default='ALL_CPUS' description='Worker threads decoding "
    "superblocks for large reads: a number or ALL_CPUS (default: GDAL_NUM_THREADS, else ALL_CPUS)'/>"
    "</OpenOptionList>";

unsigned parse_num_threads(const char* value) {
    if (value == nullptr) value = CPLGetConfigOption("GDAL_NUM_THREADS", "ALL_CPUS");
    const std::string_view text(value);
    if (EQUAL(value, "ALL_CPUS")) return 0;
    unsigned threads = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), threads);
    if (error != std::errc{} || end != text.data() + text.size() || threads == 0)
        throw std::invalid_argument("NUM_THREADS must be a positive integer or ALL_CPUS");
    return threads;
}

bool wants_auto_data_type(CSLConstList open_options) {
    const char* value = CSLFetchNameValueDef(open_options, "DATA_TYPE", "FLOAT64");
    if (EQUAL(value, "AUTO")) return true;
    if (EQUAL(value, "FLOAT64")) return false;
    throw std::invalid_argument("DATA_TYPE must be FLOAT64 or AUTO");
}

}  // namespace ryk::gdal_plugin
