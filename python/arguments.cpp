// Converting the arguments nanobind hands over as plain objects.
#include <nanobind/stl/string.h>

#include <array>
#include <stdexcept>
#include <string>
#include <utility>

#include "arguments.hpp"

namespace nb = nanobind;

namespace ryk::python {

// Resolves a Python dtype argument to a library sample type in two attempts: the library's own
// parser sees a string first, and numpy.dtype() gets whatever is left, so GDAL's and NumPy's
// spellings both work. It calls into Python, so callers need the GIL.
terrain::SampleType sample_type_of(const DTypeArg& dtype) {
    if (!dtype.value.is_valid() || dtype.value.is_none()) return terrain::SampleType::float64;
    if (nb::isinstance<nb::str>(dtype.value)) {
        try {
            return terrain::parse_sample_type(nb::cast<std::string>(dtype.value));
        } catch (const std::invalid_argument&) {
            // not one of GDAL's names: perhaps one of NumPy's ("int16", "f4")
        }
    }
    // numpy.dtype() folds the aliases into one canonical name, so kTypes needs one entry per type:
    // "f4" becomes float32. Byte order is not part of that name, so ">i2" matches int16.
    const nb::object numpy_dtype = nb::module_::import_("numpy").attr("dtype")(dtype.value);
    const std::string name = nb::cast<std::string>(numpy_dtype.attr("name"));
    static constexpr std::array<std::pair<const char*, terrain::SampleType>, 5> kTypes{{
        {"int16", terrain::SampleType::int16},
        {"uint16", terrain::SampleType::uint16},
        {"int32", terrain::SampleType::int32},
        {"float32", terrain::SampleType::float32},
        {"float64", terrain::SampleType::float64},
    }};
    for (const auto& [numpy_name, type] : kTypes)
        if (name == numpy_name) return type;
    throw std::invalid_argument("dtype must be int16, uint16, int32, float32 or float64 (GDAL's Int16, UInt16, "
                                "Int32, Float32, Float64), not " + name);
}

}  // namespace ryk::python
