// Module functions: convert arguments, release the GIL around the library
// call, return the result record as its Python class.
#include <nanobind/stl/map.h>
#include <nanobind/stl/string.h>

#include <stdexcept>

#include "bindings.hpp"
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
    throw std::invalid_argument("context must be 'simple' or 'extended'");
}

}  // namespace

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
    m.def("info", &api::info_file, "path"_a, nb::call_guard<nb::gil_scoped_release>(),
          "Read .ryk header and block index summary without decoding payloads.");
    m.def("version", [] { return std::string(api::version()); }, "Return the libryk version string.");
}

}  // namespace ryk::python
