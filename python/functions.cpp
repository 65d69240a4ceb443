// Module functions: convert arguments, release the GIL around the library
// call, return the result record as its Python class.
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "ryk/api.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace ryk::python {

void register_functions(nb::module_& m) {
    m.def("info", &api::info_file, "path"_a, nb::call_guard<nb::gil_scoped_release>(),
          "Read .ryk header and block index summary without decoding payloads.");
    m.def("version", [] { return std::string(api::version()); }, "Return the libryk version string.");
}

}  // namespace ryk::python
