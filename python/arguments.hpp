// The argument types of the module functions that nanobind has no caster for
// as we want them: paths (str or os.PathLike, named precisely in the stubs),
// output sample types (anything numpy.dtype() takes, or GDAL's names), NumPy
// arrays of any dtype, and how a failure on a missing input is recognised.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/filesystem.h>

#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "ryk/io.hpp"
#include "ryk/terrain.hpp"

namespace ryk::python {

/// A path argument: str, bytes or any os.PathLike (nanobind's
/// std::filesystem::path conversion, named for strict type checkers).
struct PathArg {
    std::filesystem::path value;
    std::string string() const { return value.string(); }
};

/// An output sample type as Python names it: None (float64), a NumPy dtype
/// or anything numpy.dtype() takes, or GDAL's name ("Int16"). Converted in
/// the function body (sample_type_of), so that an unsupported type gets a
/// clear message.
struct DTypeArg {
    nanobind::object value;
};

/// The sample type of a DTypeArg. Throws std::invalid_argument for a type
/// outside int16, uint16, int32, float32 and float64; numpy.dtype()'s
/// TypeError for something that names no type.
terrain::SampleType sample_type_of(const DTypeArg& dtype);

/// Any object, named as a NumPy array of any dtype in the stubs: a 2-D array
/// in (checked in the function body), or a decoded array out.
inline bool any_object(PyObject*) noexcept { return true; }
class AnyArray : public nanobind::object {
public:
    NB_OBJECT_DEFAULT(AnyArray, object, "numpy.typing.NDArray[typing.Any]", any_object)
};

/// A dict of plain values (to_dict()).
using PlainDict = nanobind::typed<nanobind::dict, nanobind::str, nanobind::any>;

/// A library failure whose input does not exist; raised as ryk.MissingInputError.
struct MissingInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Whether `path` names a local file that does not exist (URLs and GDAL's
/// virtual file systems, /vsi..., are never called missing).
inline bool missing(const std::filesystem::path& path) {
    if (path.empty() || io::gdal_path(path.native()).starts_with("/vsi")) return false;
    std::error_code ec;
    return std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found;
}

/// Runs f; when it fails with a std::runtime_error and one of `inputs` does
/// not exist, the failure becomes a MissingInput with the same message.
template <typename F>
decltype(auto) with_inputs(std::initializer_list<const PathArg*> inputs, F&& f) {
    try {
        return f();
    } catch (const std::runtime_error& e) {
        for (const auto* input : inputs)
            if (missing(input->value)) throw MissingInput(e.what());
        throw;
    }
}

}  // namespace ryk::python

namespace nanobind::detail {

template <>
struct type_caster<ryk::python::PathArg> {
    NB_TYPE_CASTER(ryk::python::PathArg, const_name("str | os.PathLike[str]"))
    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        make_caster<std::filesystem::path> path;
        if (!path.from_python(src, flags, cleanup)) return false;
        value.value = std::move(path.value);
        return true;
    }
    static handle from_cpp(const ryk::python::PathArg& v, rv_policy policy, cleanup_list* cleanup) noexcept {
        return make_caster<std::filesystem::path>::from_cpp(v.value, policy, cleanup);
    }
};

template <>
struct type_caster<ryk::python::DTypeArg> {
    NB_TYPE_CASTER(ryk::python::DTypeArg, const_name("numpy.typing.DTypeLike"))
    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
        value.value = borrow(src);
        return true;
    }
    static handle from_cpp(const ryk::python::DTypeArg& v, rv_policy, cleanup_list*) noexcept {
        return v.value.inc_ref();
    }
};

}  // namespace nanobind::detail
