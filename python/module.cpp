// The ryk extension module: the file-level API for Python.
#include <stdexcept>

#include "bindings.hpp"
#include "ryk/api.hpp"

namespace nb = nanobind;

NB_MODULE(ryk, m) {
    m.doc() =
        "zivizu Python bindings: terrain compression (.ryk format). "
        "File-level API: encode/decode/analyze/info/verify.";
    m.attr("__version__") = ryk::api::version();

    // Tried before nanobind's own translation of the other standard exceptions.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const std::invalid_argument& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });

    ryk::python::register_classes(m);
    ryk::python::register_functions(m);
    ryk::python::register_array_functions(m);
    ryk::python::register_band_functions(m);
}
