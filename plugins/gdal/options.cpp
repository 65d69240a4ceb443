/*
 * Declares the driver's open and creation options as XML for GDAL and turns the strings users pass
 * into typed settings. Names are looked up through the library's model tables, numbers are parsed
 * strictly, and a value that does not parse throws std::invalid_argument, which the callers' guard
 * turns into a GDAL error. Thread counts for reading and writing go through the same parser.
 */
#include "options.hpp"

#include <cpl_conv.h>
#include <cpl_string.h>

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ryk/models.hpp"

namespace ryk::gdal_plugin {

// The defaults written here inform users; the effective ones sit in wants_auto_data_type and
// parse_num_threads, so change both places together.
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

// CONTEXT carries no default attribute because its default depends on PIPELINE and is worked out
// in parse_creation_options. When PRECISION is absent, the initial value in EncodeOptions applies.
const char* const kCreationOptionList =
    "<CreationOptionList>"
    "  <Option name='PRECISION' type='float' default='1' description='Quantization step in elevation units: "
    "every elevation comes back as the nearest multiple of it (maximum error PRECISION / 2)'/>"
    "  <Option name='PIPELINE' type='string-select' default='predictor' description='Coding pipeline (wavelet "
    "needs PRECISION >= 1)'>"
    "    <Value>predictor</Value>"
    "    <Value>wavelet</Value>"
    "  </Option>"
    "  <Option name='CONTEXT' type='string-select' description='Context model of the entropy coder (compact: "
    "predictor pipeline only). Default as ryk encode: compact with the predictor pipeline, simple with the "
    "wavelet pipeline'>"
    "    <Value>simple</Value>"
    "    <Value>extended</Value>"
    "    <Value>compact</Value>"
    "  </Option>"
    "  <Option name='TUNE' type='string-select' default='balanced' description='Compact context only: reading "
    "speed against size (balanced: blocks fast to read unless they cost more than about 6 %; small: the "
    "smallest blocks; fast: blocks fast to read everywhere)'>"
    "    <Value>balanced</Value>"
    "    <Value>small</Value>"
    "    <Value>fast</Value>"
    "  </Option>"
    "  <Option name='QUADTREE' type='boolean' default='YES' description='Cut superblocks by the quadtree (NO: "
    "fixed 64 x 64 blocks)'/>"
    "  <Option name='NUM_THREADS' type='string' default='ALL_CPUS' description='Worker threads: a number or "
    "ALL_CPUS (default: GDAL_NUM_THREADS, else ALL_CPUS); the file is the same for any count'/>"
    "</CreationOptionList>";

unsigned parse_num_threads(const char* value) {
    // Null means the option was not given. The configuration option then goes through the same
    // checks, so a malformed GDAL_NUM_THREADS throws as well.
    if (value == nullptr) value = CPLGetConfigOption("GDAL_NUM_THREADS", "ALL_CPUS");
    const std::string_view text(value);
    // 0 is the internal code for one worker per hardware thread.
    if (EQUAL(value, "ALL_CPUS")) return 0;
    unsigned threads = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), threads);
    // from_chars stops at the first character it cannot use, so the end test is what rejects "4x".
    // Empty text, "-1" and numbers too large for unsigned set the error code. A literal 0 is
    // refused because it would otherwise mean all CPUs.
    if (error != std::errc{} || end != text.data() + text.size() || threads == 0)
        throw std::invalid_argument("NUM_THREADS must be a positive integer or ALL_CPUS");
    return threads;
}

// The comparison ignores case, and any other word throws rather than falling back to FLOAT64.
bool wants_auto_data_type(CSLConstList open_options) {
    const char* value = CSLFetchNameValueDef(open_options, "DATA_TYPE", "FLOAT64");
    if (EQUAL(value, "AUTO")) return true;
    if (EQUAL(value, "FLOAT64")) return false;
    throw std::invalid_argument("DATA_TYPE must be FLOAT64 or AUTO");
}

api::EncodeOptions parse_creation_options(CSLConstList options) {
    api::EncodeOptions encode;
    if (const char* text = CSLFetchNameValue(options, "PRECISION")) {
        char* end = nullptr;
        // CPLStrtod expects a decimal point whatever the locale. An end equal to the start means
        // no number was found, and leftover text such as the "m" in "0.5m" is refused too. Whether
        // the step suits the pipeline is checked afterwards by create_copy, through
        // validate_precision.
        encode.precision = CPLStrtod(text, &end);
        if (end == text || *end != '\0')
            throw std::invalid_argument(std::string("PRECISION must be a number, not '") + text + "'");
    }
    const auto pipeline = find_pipeline(CSLFetchNameValueDef(options, "PIPELINE", "predictor"), true);
    if (!pipeline) throw std::invalid_argument("PIPELINE must be predictor or wavelet");
    encode.pipeline_id = static_cast<int32_t>(*pipeline);
    const char* context = CSLFetchNameValue(options, "CONTEXT");
    // The pipeline must be resolved by now, since it selects the default model. A name given by
    // the user that is not found leaves this empty and throws below.
    const auto model = context ? find_context_model(context, true) : default_context_model(*pipeline);
    if (!model) throw std::invalid_argument("CONTEXT must be simple, extended or compact");
    encode.context_model = static_cast<int32_t>(*model);
    const auto tune = find_tune(CSLFetchNameValueDef(options, "TUNE", "balanced"), true);
    if (!tune) throw std::invalid_argument("TUNE must be balanced, small or fast");
    encode.tune = *tune;
    // The option is positive and the field negative: QUADTREE=NO sets disable_quadtree, and
    // leaving the option out keeps the quadtree on.
    encode.disable_quadtree = !CPLFetchBool(options, "QUADTREE", true);
    encode.num_threads = parse_num_threads(CSLFetchNameValue(options, "NUM_THREADS"));
    return encode;
}

}  // namespace ryk::gdal_plugin
