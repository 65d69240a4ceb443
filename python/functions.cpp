// Module functions: convert arguments, release the GIL around the library
// call, return the result record as its Python class.
#include <nanobind/stl/array.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "bindings.hpp"
#include "analyzer/analyzer.hpp"
#include "ryk/api.hpp"
#include "ryk/models.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using path = ryk::python::PathArg;

namespace ryk::python {

namespace {

// Turns the pipeline's name into its numeric id. An unknown name throws std::invalid_argument,
// which the module's translator raises as ValueError.
int32_t parse_pipeline(const std::string& pipeline) {
    // Tests whether an id was found, not its value, so an id of 0 is accepted too.
    if (const auto id = find_pipeline(pipeline)) return static_cast<int32_t>(*id);
    throw std::invalid_argument("pipeline must be 'predictor' or 'wavelet'");
}

// The same lookup for the context model; the names must match what find_context_model knows, and
// the message repeats them for the user.
int32_t parse_context(const std::string& context) {
    if (const auto id = find_context_model(context)) return static_cast<int32_t>(*id);
    throw std::invalid_argument("context must be 'simple', 'extended' or 'compact'");
}

}  // namespace

// Shared by decode() and the Dataset readers. It only copies values: whether the region fits the
// grid is not checked here, so callers must leave that to the library call that takes the options.
api::DecodeOptions decode_options(const Region& region, uint32_t num_threads, std::optional<uint32_t> overview) {
    api::DecodeOptions options;
    // Stays optional, so overview=0 (the first level) is distinct from None (the full grid).
    options.overview = overview;
    // Without a region the four fields keep their defaults, which stand for the whole grid. A
    // region (10, 20, 256, 128) sets x = 10, y = 20, width = 256, height = 128.
    if (region) {
        options.x = (*region)[0];
        options.y = (*region)[1];
        options.width = (*region)[2];
        options.height = (*region)[3];
    }
    options.num_threads = num_threads;
    return options;
}

// Checks the names before any file is touched, so a misspelt pipeline or context fails without
// side effects. analyze() passes only the first five arguments; the others take the defaults of
// the declaration.
api::EncodeOptions encode_options(double precision, const std::string& pipeline, const std::string& context,
                                  bool disable_quadtree, uint32_t num_threads, bool overviews,
                                  std::optional<double> overview_precision, const std::string& tune) {
    api::EncodeOptions options;
    options.overviews = overviews;
    // None travels as 0.0, which stands for the file's own precision; an explicit 0.0 therefore
    // means the same as None.
    options.overview_precision = overview_precision.value_or(0.0);
    options.precision = precision;
    options.pipeline_id = parse_pipeline(pipeline);
    options.context_model = parse_context(context);
    options.tune = api::parse_tune(tune);
    options.disable_quadtree = disable_quadtree;
    options.num_threads = num_threads;
    return options;
}

// Makes a Python string from bytes that may not be valid UTF-8, such as a stored projection or an
// exception message. With "replace" a bad byte becomes U+FFFD instead of raising, so 'a', 0xFF,
// 'b' yields three characters. The caller must hold the GIL.
nb::str text(const std::string& utf8) {
    PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
    // Null means Python has already set an error; python_error picks that one up and carries it
    // through the C++ frames.
    if (s == nullptr) throw nb::python_error();
    // The decode call returned a new reference, so it is stolen; borrowing would add a second one
    // and leak the string.
    return nb::steal<nb::str>(s);
}

// The functions below share one order: anything that needs Python or can reject an argument comes
// first, then the release, then the library call. The guard ends with the lambda, after the result
// is computed, so nanobind converts that result with the GIL held again.
void register_functions(nb::module_& m) {
    m.def(
        "encode",
        [](const path& input, const path& output, double precision, const std::string& pipeline,
           const std::string& context, bool disable_quadtree, uint32_t num_threads, bool overviews,
           std::optional<double> overview_precision, const std::string& tune) {
            // Built before the release, so a bad name is reported before the input is opened.
            const api::EncodeOptions options = encode_options(precision, pipeline, context, disable_quadtree,
                                                              num_threads, overviews, overview_precision, tune);
            nb::gil_scoped_release release;
            // Only the input is listed for with_inputs; the output is a file to be written and
            // need not exist yet.
            return with_inputs({&input}, [&] { return api::encode_file(input.string(), output.string(), options); });
        },
        "input"_a, "output"_a, "precision"_a = 1.0, "pipeline"_a = "predictor", "context"_a = "simple",
        "disable_quadtree"_a = false, "num_threads"_a = 0, nb::kw_only(), "overviews"_a = false,
        "overview_precision"_a = nb::none(), "tune"_a = "balanced",
        "Compress a raster (any GDAL-readable format) into .ryk. overviews=True (compact model only) adds "
        "reduced-resolution levels for zoomed-out views, at overview_precision (None = the file's precision; "
        "coarser makes them smaller); see add_overviews(). tune (compact model only) weighs reading speed against "
        "size: \"balanced\" (the default: the fast static-codes blocks unless they cost more than about 6 %), "
        "\"small\" (the smallest blocks), \"fast\" (static codes everywhere).");
    m.def(
        "add_overviews",
        [](const path& file, std::optional<double> precision, uint32_t num_threads) {
            api::OverviewOptions options;
            // As in encode_options, None becomes 0.0, meaning the file's precision.
            options.precision = precision.value_or(0.0);
            options.num_threads = num_threads;
            nb::gil_scoped_release release;
            // The one path is both source and target, and it is listed because it must already be
            // there.
            return with_inputs({&file}, [&] { return api::add_overviews(file.string(), options); });
        },
        "path"_a, "precision"_a = nb::none(), "num_threads"_a = 0,
        "Add overview levels to a compact .ryk file in place (replacing any it has): each level half the size of "
        "the one before, down to 512 pixels or less on the longer side; a level pixel is the mean of the valid "
        "full-resolution values below it, quantized at `precision` (None = the file's; at least it). The file is "
        "rewritten under a temporary name and renamed once complete. Returns the number of levels.");
    m.def(
        "decode",
        [](const path& input, const path& output, Region region, uint32_t num_threads, const DTypeArg& dtype,
           std::optional<uint32_t> overview) {
            const api::DecodeOptions options = decode_options(region, num_threads, overview);
            // Must stay above the release, because dtype is an argument from Python.
            const terrain::SampleType type = sample_type_of(dtype);
            nb::gil_scoped_release release;
            return with_inputs({&input}, [&] {
                // The {} fills the parameter before the sample type with an empty value, so that
                // the type can be passed at all.
                return api::decode_file(input.string(), output.string(), options, {}, type);
            });
        },
        "input"_a, "output"_a, "region"_a = nb::none(), "num_threads"_a = 0, "dtype"_a = nb::none(),
        nb::kw_only(), "overview"_a = nb::none(),
        "Decompress .ryk to a GeoTIFF (overview=k: overview level k instead of the full grid, georeferenced as that "
        "level), optionally a bounding region (x, y, width, height). region=None decodes the "
        "full grid. dtype (None = float64; int16, uint16, int32, float32, as NumPy or GDAL names them) is the "
        "GeoTIFF's sample type: accepted only when it holds every decoded value to within half a precision step "
        "and the NoData value exactly, else ValueError naming the first value that does not fit.");
    m.def(
        "analyze",
        [](const path& input, double precision, bool wavelets, uint32_t num_threads) {
            // Fixed to the predictor pipeline, the simple model and the quadtree left on, so the
            // report describes that setup and not a file encoded with other options. The precision
            // is the caller's and changes the outcome.
            const api::EncodeOptions options = encode_options(precision, "predictor", "simple", false, num_threads);
            analyzer::AnalyzerOptions analyzer_options;
            analyzer_options.wavelets = wavelets;
            nb::gil_scoped_release release;
            return with_inputs({&input}, [&] {
                return api::analyze_file(input.string(), options, analyzer_options, nullptr, nullptr);
            });
        },
        "input"_a, "precision"_a = 1.0, "wavelets"_a = false, "num_threads"_a = 0,
        "Run the encoder's selection pipeline on a raster and return the decision report.");
    m.def(
        "info",
        [](const path& file) {
            // The path is already a C++ value here, so nothing needs the GIL before the call.
            nb::gil_scoped_release release;
            return with_inputs({&file}, [&] { return api::info_file(file.string()); });
        },
        "path"_a, "Read .ryk header and block index summary without decoding payloads.");
    m.def(
        "blocks",
        [](const path& file) {
            // Every block is read, which can take long on a large file; other Python threads keep
            // running during it.
            nb::gil_scoped_release release;
            return with_inputs({&file}, [&] { return api::block_summaries(file.string()); });
        },
        "path"_a,
        "Read every block of a .ryk file (CRC-checked, one at a time) and return, in file order, where each lies, "
        "its size in bytes and how it is coded.");
    m.def(
        "verify",
        [](const path& ryk, std::optional<path> tif) {
            // None becomes an empty path, which selects the checksum-only check. It is handed to
            // with_inputs as well, so both calls have to accept an empty path. Being a local, it
            // outlives the pointer passed below.
            const path source = tif.value_or(path{});
            nb::gil_scoped_release release;
            return with_inputs({&ryk, &source}, [&] { return api::verify_file(ryk.string(), source.string()); });
        },
        "ryk"_a, "tif"_a = nb::none(), "Checksum-only verification (no tif), or decode-vs-source comparison.");
    m.def("version", [] { return std::string(api::version()); }, "Return the libryk version string.");
}

}  // namespace ryk::python
