// Module functions: convert arguments, release the GIL around the library
// call, return the result record as its Python class.
#include <nanobind/stl/array.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <array>
#include <optional>
#include <stdexcept>

#include "bindings.hpp"
#include "ryk/analyzer.hpp"
#include "ryk/api.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace ryk::python {

namespace {

int32_t parse_pipeline(const std::string& pipeline) {
    if (pipeline == "predictor") return 0;
    if (pipeline == "wavelet") return 1;
    throw std::invalid_argument("pipeline must be 'predictor' or 'wavelet'");
}

int32_t parse_context(const std::string& context) {
    if (context == "simple") return 0;
    if (context == "extended") return 1;
    if (context == "compact") return 2;
    throw std::invalid_argument("context must be 'simple', 'extended' or 'compact'");
}

}  // namespace

api::DecodeOptions decode_options(const Region& region, uint32_t num_threads) {
    api::DecodeOptions options;
    if (region) {
        options.x = (*region)[0];
        options.y = (*region)[1];
        options.width = (*region)[2];
        options.height = (*region)[3];
    }
    options.num_threads = num_threads;
    return options;
}

void register_functions(nb::module_& m) {
    m.def(
        "encode",
        [](const std::string& input, const std::string& output, double precision, const std::string& pipeline,
           const std::string& context, bool disable_quadtree, uint32_t num_threads) {
            api::EncodeOptions options;
            options.precision = precision;
            options.pipeline_id = parse_pipeline(pipeline);
            options.context_model = parse_context(context);
            options.disable_quadtree = disable_quadtree;
            options.num_threads = num_threads;
            nb::gil_scoped_release release;
            return api::encode_file(input, output, options);
        },
        "input"_a, "output"_a, "precision"_a = 1.0, "pipeline"_a = "predictor", "context"_a = "simple",
        "disable_quadtree"_a = false, "num_threads"_a = 0,
        "Compress a raster (any GDAL-readable format) into .ryk.");
    m.def(
        "decode",
        [](const std::string& input, const std::string& output, Region region, uint32_t num_threads) {
            const api::DecodeOptions options = decode_options(region, num_threads);
            nb::gil_scoped_release release;
            return api::decode_file(input, output, options);
        },
        "input"_a, "output"_a, "region"_a = nb::none(), "num_threads"_a = 0,
        "Decompress .ryk to a GeoTIFF, optionally a bounding region (x, y, width, height). region=None decodes the "
        "full grid.");
    m.def(
        "analyze",
        [](const std::string& input, double precision, bool wavelets, uint32_t num_threads) {
            api::EncodeOptions options;
            options.precision = precision;
            options.context_model = parse_context("simple");
            options.pipeline_id = parse_pipeline("predictor");
            options.num_threads = num_threads;
            analyzer::AnalyzerOptions analyzer_options;
            analyzer_options.wavelets = wavelets;
            nb::gil_scoped_release release;
            return api::analyze_file(input, options, analyzer_options, nullptr, nullptr);
        },
        "input"_a, "precision"_a = 1.0, "wavelets"_a = false, "num_threads"_a = 0,
        "Run the encoder's selection pipeline on a raster and return the decision report.");
    m.def("info", &api::info_file, "path"_a, nb::call_guard<nb::gil_scoped_release>(),
          "Read .ryk header and block index summary without decoding payloads.");
    m.def(
        "verify",
        [](const std::string& ryk, std::optional<std::string> tif) {
            const std::string source = tif.value_or(std::string());
            nb::gil_scoped_release release;
            return api::verify_file(ryk, source);
        },
        "ryk"_a, "tif"_a = nb::none(), "Checksum-only verification (no tif), or decode-vs-source comparison.");
    m.def("version", [] { return std::string(api::version()); }, "Return the libryk version string.");
}

}  // namespace ryk::python
