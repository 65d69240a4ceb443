// Shared declarations of the ryk extension module's translation units.
#pragma once

#include <nanobind/nanobind.h>

namespace ryk::python {

/// Registers the result classes, in the module's registration order.
void register_classes(nanobind::module_& m);
/// Registers the module functions, in the module's registration order.
void register_functions(nanobind::module_& m);
/// Registers read and read_quantized (decoding to NumPy), after the functions.
void register_array_functions(nanobind::module_& m);

}  // namespace ryk::python
