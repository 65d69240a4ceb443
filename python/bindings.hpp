// Shared declarations of the ryk._ryk extension module's translation units.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "arguments.hpp"
#include "ryk/api.hpp"

namespace ryk::python {

/// A Python region: None, or (x, y, width, height).
using Region = std::optional<std::array<uint32_t, 4>>;

/// The decode options of a region (all zero for None) and a thread count.
api::DecodeOptions decode_options(const Region& region, uint32_t num_threads,
                                  std::optional<uint32_t> overview = std::nullopt);

/// The encode options of the Python arguments; throws std::invalid_argument
/// for an unknown pipeline, context or tune (in that order).
api::EncodeOptions encode_options(double precision, const std::string& pipeline, const std::string& context,
                                  bool disable_quadtree, uint32_t num_threads, bool overviews = false,
                                  std::optional<double> overview_precision = std::nullopt,
                                  const std::string& tune = "balanced");

/// UTF-8 text as str, bytes that are not UTF-8 replaced by U+FFFD.
nanobind::str text(const std::string& utf8);

/// Registers the result classes, in the module's registration order.
void register_classes(nanobind::module_& m);
/// Registers the module functions, in the module's registration order.
void register_functions(nanobind::module_& m);
/// Registers read, read_quantized, encode_array and decode_array (NumPy), after the functions.
void register_array_functions(nanobind::module_& m);
/// Registers _encode_stripes and _StripeWriter (the pieces of a distributed encode).
void register_stripe_functions(nanobind::module_& m);
/// Registers Dataset and open (a file kept open for reading windows).
void register_dataset(nanobind::module_& m);

}  // namespace ryk::python
