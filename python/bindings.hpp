// Shared declarations of the ryk._ryk extension module's translation units.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/filesystem.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "ryk/api.hpp"
#include "ryk/terrain.hpp"

namespace ryk::python {

/// A Python region: None, or (x, y, width, height).
using Region = std::optional<std::array<uint32_t, 4>>;

/// The decode options of a region (all zero for None) and a thread count.
api::DecodeOptions decode_options(const Region& region, uint32_t num_threads);

/// The encode options of the Python arguments; throws std::invalid_argument
/// for an unknown pipeline or context (the pipeline checked first).
api::EncodeOptions encode_options(double precision, const std::string& pipeline, const std::string& context,
                                  bool disable_quadtree, uint32_t num_threads);

/// A library failure whose input does not exist; raised as ryk.MissingInputError.
struct MissingInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Whether `path` names a local file that does not exist (GDAL's virtual
/// file systems, /vsi..., are never called missing).
inline bool missing(const std::filesystem::path& path) {
    if (path.empty() || path.native().starts_with("/vsi")) return false;
    std::error_code ec;
    return std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found;
}

struct PathArg;

/// Runs f; when it fails with a std::runtime_error and one of `inputs` does
/// not exist, the failure becomes a MissingInput with the same message.
template <typename F>
decltype(auto) with_inputs(std::initializer_list<const PathArg*> inputs, F&& f);

/// A path argument: str, bytes or any os.PathLike (nanobind's
/// std::filesystem::path conversion, named for strict type checkers).
struct PathArg {
    std::filesystem::path value;
    std::string string() const { return value.string(); }
};

/// Any object, named as a NumPy array of any dtype in the stubs; a 2-D array
/// in, or one of the decoded arrays out.
inline bool any_object(PyObject*) noexcept { return true; }
class AnyArray : public nanobind::object {
public:
    NB_OBJECT_DEFAULT(AnyArray, object, "numpy.typing.NDArray[typing.Any]", any_object)
};

/// A dict of plain values (to_dict()).
using PlainDict = nanobind::typed<nanobind::dict, nanobind::str, nanobind::any>;

/// An output sample type as Python names it: None (float64), a NumPy dtype
/// or anything numpy.dtype() takes, or GDAL's name ("Int16"). Converted in
/// the function body, so that an unsupported type gets a clear message.
struct DTypeArg {
    nanobind::object value;
};

/// The sample type of a DTypeArg. Throws std::invalid_argument for a type
/// outside int16, uint16, int32, float32 and float64.
terrain::SampleType sample_type_of(const DTypeArg& dtype);

/// UTF-8 text as str, bytes that are not UTF-8 replaced by U+FFFD.
nanobind::str text(const std::string& utf8);

/// Registers the result classes, in the module's registration order.
void register_classes(nanobind::module_& m);
/// Registers the module functions, in the module's registration order.
void register_functions(nanobind::module_& m);
/// Registers read, read_quantized, encode_array and decode_array (NumPy), after the functions.
void register_array_functions(nanobind::module_& m);

}  // namespace ryk::python

namespace ryk::python {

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
