// The ryk._ryk extension module: the file-level API for Python. The package
// ryk (python/ryk/__init__.py) re-exports it with the exceptions of
// ryk._errors, which the translator below raises.
#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nanobind/stl/tuple.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "ryk/api.hpp"
#include "ryk/models.hpp"

namespace nb = nanobind;

namespace {

bool is_corrupt_file(std::string_view message) {
    return message.starts_with("Corrupt RYK: ") || message == "Invalid RYK magic signature" ||
           message.starts_with("Invalid RYK file: ");
}

/// Raises errors.<name>(message), with errno when given.
void raise(PyObject* errors, const char* name, const std::string& message, int error_number = 0) {
    const nb::object type = nb::borrow(errors).attr(name);
    nb::object error = type(ryk::python::text(message));
    if (error_number != 0) nb::setattr(error, "errno", nb::int_(error_number));
    PyErr_SetObject(type.ptr(), error.ptr());
}

}  // namespace

NB_MODULE(_ryk, m) {
    m.doc() =
        "zivizu Python bindings: terrain compression (.ryk format). "
        "File-level API: encode/decode/analyze/info/verify.";
    m.attr("__version__") = ryk::api::version();
    // The names of the models and pipelines, in id order, and the model the
    // CLI, the GDAL driver, the Dask batch and the Zarr codec write by default.
    m.def(
        "model_names",
        [] {
            return std::tuple{std::vector<std::string>(ryk::kContextModelNames.begin(), ryk::kContextModelNames.end()),
                              std::vector<std::string>(ryk::kPipelineNames.begin(), ryk::kPipelineNames.end()),
                              std::vector<std::string>(ryk::kTuneNames.begin(), ryk::kTuneNames.end())};
        },
        "The names of the context models and the pipelines, in id order, and of the compact model's tunes "
        "(ryk.CONTEXT_MODELS, ryk.PIPELINES, ryk.TUNES).");
    m.def(
        "default_context",
        [](const std::string& pipeline) {
            const auto id = ryk::find_pipeline(pipeline);
            if (!id) throw std::invalid_argument("pipeline must be 'predictor' or 'wavelet'");
            return ryk::context_model_name(static_cast<uint16_t>(ryk::default_context_model(*id)));
        },
        nb::arg("pipeline") = "predictor",
        "The context model that ryk encode, the GDAL driver, ryk.dask and the Zarr codec write by default "
        "with this pipeline: 'compact' for 'predictor', 'simple' for 'wavelet'. ryk.encode and "
        "ryk.encode_array keep 'simple' as their default.");

    // The exception classes live in Python (ryk._errors) so that type checkers
    // see them; the module keeps a reference for the translator.
    nb::module_ errors = nb::module_::import_("ryk._errors");
    m.attr("_errors") = errors;

    // Tried before nanobind's own translation of the other standard exceptions
    // (std::bad_alloc -> MemoryError, std::overflow_error -> OverflowError, ...).
    nb::register_exception_translator(
        [](const std::exception_ptr& p, void* payload) {
            auto* errors = static_cast<PyObject*>(payload);
            try {
                std::rethrow_exception(p);
            } catch (const std::invalid_argument& e) {
                PyErr_SetObject(PyExc_ValueError, ryk::python::text(e.what()).ptr());
            } catch (const ryk::python::MissingInput& e) {
                raise(errors, "MissingInputError", e.what(), ENOENT);
            } catch (const nb::builtin_exception&) {
                throw;  // nanobind's own TypeError, ValueError, ...
            } catch (const std::range_error&) {
                throw;
            } catch (const std::overflow_error&) {
                throw;
            } catch (const std::runtime_error& e) {
                raise(errors, is_corrupt_file(e.what()) ? "CorruptFileError" : "RykError", e.what());
            }
        },
        errors.ptr());

    ryk::python::register_classes(m);
    ryk::python::register_functions(m);
    ryk::python::register_array_functions(m);
    ryk::python::register_stripe_functions(m);
    ryk::python::register_dataset(m);
}
