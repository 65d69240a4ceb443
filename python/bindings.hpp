// Shared declarations of the ryk extension module's translation units.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <optional>

#include "ryk/api.hpp"

namespace ryk::python {

/// A Python region: None, or (x, y, width, height).
using Region = std::optional<std::array<uint32_t, 4>>;

/// The decode options of a region (all zero for None) and a thread count.
api::DecodeOptions decode_options(const Region& region, uint32_t num_threads);

/// Registers the result classes, in the module's registration order.
void register_classes(nanobind::module_& m);
/// Registers the module functions, in the module's registration order.
void register_functions(nanobind::module_& m);
/// Registers read and read_quantized (decoding to NumPy), after the functions.
void register_array_functions(nanobind::module_& m);
/// Registers _encode_bands and _BandWriter (the pieces of a distributed encode).
void register_band_functions(nanobind::module_& m);

}  // namespace ryk::python
