// ryk.open: a .ryk file (local, a URL or a /vsi... path) kept open, its
// directory read once, windows read from any thread.
#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "numpy_out.hpp"
#include "ryk/dataset.hpp"
#include "ryk/terrain.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace ryk::python {
namespace {

/// The Python object: the dataset is shared with every read in progress, so
/// that close() while another thread reads frees it only after that read.
class PyDataset {
public:
    // Takes the pointer by value and moves it in, so open() hands over its only reference without
    // touching the count again.
    explicit PyDataset(std::shared_ptr<const api::Dataset> dataset) : dataset_(std::move(dataset)) {}

    // Returns a copy of the pointer, not a reference to the member: the caller's copy keeps the
    // dataset alive even if close() runs before it is done. Throws once the object is closed, so
    // callers never have to test for null.
    std::shared_ptr<const api::Dataset> get() const {
        std::shared_ptr<const api::Dataset> d = dataset_;
        if (!d) throw std::runtime_error("I/O operation on a closed ryk dataset");
        return d;
    }
    // Drops this object's reference only; the dataset goes away with the last copy that get()
    // handed out. A second close() finds the pointer already null and does nothing.
    void close() { dataset_.reset(); }
    // Does not go through get(), so it can be asked of a closed object without raising.
    bool closed() const { return !dataset_; }

private:
    // Null means closed; there is no separate flag. It is copied and reset with the GIL held, so a
    // read must take its copy before releasing the GIL.
    std::shared_ptr<const api::Dataset> dataset_;
};

// Forwards to decode_options, so a window here has the same meaning as a region in decode().
api::DecodeOptions window_options(const Region& window, uint32_t num_threads, std::optional<uint32_t> overview) {
    return decode_options(window, num_threads, overview);
}

// The order is that of the formulas x = [0] + col * [1] + row * [2] and y = [3] + col * [4] + row
// * [5], so rotation_y comes before pixel_height. An unrotated grid at (100, 200) with 10-unit
// pixels, rows going down, gives {100, 10, 0, 200, 0, -10}.
std::array<double, 6> gdal_transform(GeoTransform const& t) {
    return {t.origin_x, t.pixel_width, t.rotation_x, t.origin_y, t.rotation_y, t.pixel_height};
}

// (left, bottom, right, top) of the grid's four corners, as rasterio gives them.
std::array<double, 4> bounds_of(container::RykHeader const& h) {
    const GeoTransform& t = h.transform;
    double left = 0, right = 0, bottom = 0, top = 0;
    bool first = true;
    // All four corners are tried because with rotation terms or a negative pixel height any of
    // them can hold an extreme. The far corners use width and height, not one less, so the bounds
    // reach the outer edges of the last pixels. Origin (100, 200), 4 x 3 pixels of 10 by -10: x is
    // 100 or 140, y is 200 or 170, giving (100, 170, 140, 200).
    for (const double col : {0.0, static_cast<double>(h.width)})
        for (const double row : {0.0, static_cast<double>(h.height)}) {
            const double x = t.origin_x + col * t.pixel_width + row * t.rotation_x;
            const double y = t.origin_y + col * t.rotation_y + row * t.pixel_height;
            // The first corner seeds all four values. Starting from the zeros above would pull the
            // origin into the bounds: in the example left would stay 0 instead of 100.
            if (first) {
                left = right = x;
                bottom = top = y;
                first = false;
            }
            left = std::min(left, x);
            right = std::max(right, x);
            bottom = std::min(bottom, y);
            top = std::max(top, y);
        }
    return {left, bottom, right, top};
}

const char* numpy_name(terrain::SampleType type) {
    switch (type) {
        case terrain::SampleType::int16: return "int16";
        case terrain::SampleType::uint16: return "uint16";
        case terrain::SampleType::int32: return "int32";
        case terrain::SampleType::float32: return "float32";
        case terrain::SampleType::float64: return "float64";
    }
    // Reached only by a value that matches no case, and gives the same name as the dtype getter's
    // fallback.
    return "float64";
}

}  // namespace

// No constructor is bound on the class, so Python code obtains a Dataset through open() below.
void register_dataset(nb::module_& m) {
    nb::class_<PyDataset>(m, "Dataset",
                          "An open .ryk file (from ryk.open): the header and block index read once, then windows read "
                          "on demand, each fetching only the blocks it meets. Safe to read from several threads at "
                          "once. A context manager: leaving the with block closes it.")
        .def_prop_ro("name", [](const PyDataset& d) { return d.get()->name(); }, "The path or URL opened.")
        .def_prop_ro("width", [](const PyDataset& d) { return d.get()->header().width; })
        .def_prop_ro("height", [](const PyDataset& d) { return d.get()->header().height; })
        .def_prop_ro(
            "shape",
            [](const PyDataset& d) {
                // h is used only while this getter holds the GIL, so close() cannot drop the
                // dataset in between.
                const auto& h = d.get()->header();
                return std::make_tuple(h.height, h.width);
            },
            "(height, width), as NumPy orders a raster.")
        .def_prop_ro("precision", [](const PyDataset& d) { return d.get()->header().precision; },
                     "The quantization step: decoded elevations are multiples of it.")
        .def_prop_ro(
            "nodata",
            [](const PyDataset& d) -> std::optional<double> {
                const auto& h = d.get()->header();
                // The flag decides, not the number: any stored value, 0 included, could be a real
                // NoData value, so nodata_value counts only when the flag is set.
                if (h.flags & container::kFlagHasNodata) return h.nodata_value;
                return std::nullopt;
            },
            "The NoData value, or None.")
        .def_prop_ro("transform", [](const PyDataset& d) { return gdal_transform(d.get()->header().transform); },
                     "GDAL's six affine coefficients (origin x, pixel width, row rotation, origin y, column rotation, "
                     "pixel height).")
        .def_prop_ro("crs_wkt", [](const PyDataset& d) { return text(d.get()->header().wkt_projection); },
                     "The coordinate reference system as stored (WKT), or ''.")
        .def_prop_ro("bounds", [](const PyDataset& d) { return bounds_of(d.get()->header()); },
                     "(left, bottom, right, top) of the grid in its coordinates.")
        .def_prop_ro("overviews", [](const PyDataset& d) { return d.get()->overviews(); },
                     "The overview levels' sizes [(width, height), ...], finest first; [] without overviews.")
        .def_prop_ro(
            "dtype",
            [](const PyDataset& d) {
                // Empty when the directory does not settle a type; value_or below then picks
                // float64.
                const std::optional<terrain::SampleType> t = api::directory_sample_type(d.get()->info());
                return nb::module_::import_("numpy").attr("dtype")(
                    numpy_name(t.value_or(terrain::SampleType::float64)));
            },
            nb::for_getter(nb::sig("def dtype(self, /) -> numpy.dtype[typing.Any]")),
            "The smallest NumPy type that holds every elevation exactly (int16, uint16, int32, float32 or "
            "float64), from the value ranges the file records; float64 where they cannot tell or the file has "
            "none. read() still returns float64 unless asked for this type.")
        .def_prop_ro("closed", &PyDataset::closed)
        .def(
            "read",
            [](const PyDataset& self, Region window, std::optional<uint32_t> overview, const DTypeArg& dtype,
               uint32_t num_threads) {
                // This copy is taken before the GIL is released and held until the array is built,
                // so a close() from another thread cannot free the dataset during the read. A
                // closed dataset raises here, before the other arguments are looked at.
                const std::shared_ptr<const api::Dataset> d = self.get();
                const api::DecodeOptions options = window_options(window, num_threads, overview);
                // Resolved while the GIL is still held, since dtype comes from Python; an error
                // here ends the call before any block is read.
                const terrain::SampleType type = sample_type_of(dtype);
                // Declared outside the inner scope so that it outlives the release: the read fills
                // it without the GIL, to_numpy() runs with it.
                Elevations elevations(type);
                {
                    // The braces bound the release. The GIL is taken back at the closing brace,
                    // also when read() throws, so the exception is translated with the GIL held.
                    nb::gil_scoped_release release;
                    d->read(options, type, elevations.allocator());
                }
                return std::move(elevations).to_numpy();
            },
            "window"_a = nb::none(), nb::kw_only(), "overview"_a = nb::none(), "dtype"_a = nb::none(),
            "num_threads"_a = 0,
            "The window (x, y, width, height), or the whole grid, as elevations (float64 unless dtype says "
            "otherwise): ryk.read's values, rules and errors. overview=k reads overview level k (see overviews); "
            "the window is then in that level's pixels.")
        .def(
            "read_quantized",
            [](const PyDataset& self, Region window, std::optional<uint32_t> overview, uint32_t num_threads) {
                const std::shared_ptr<const api::Dataset> d = self.get();
                const api::DecodeOptions options = window_options(window, num_threads, overview);
                // Lives outside the release scope, because quantized_arrays makes Python objects
                // from it and needs the GIL back.
                terrain::IntGrid grid;
                {
                    nb::gil_scoped_release release;
                    grid = d->read_quantized(options);
                }
                return quantized_arrays(std::move(grid));
            },
            "window"_a = nb::none(), nb::kw_only(), "overview"_a = nb::none(), "num_threads"_a = 0,
            "The window, or the whole grid, as (values, mask): ryk.read_quantized's arrays, rules and errors.")
        .def("close", &PyDataset::close, "Releases the file; reads in progress on other threads finish first.")
        .def("__enter__", [](PyDataset& self) -> PyDataset& { return self; }, nb::rv_policy::reference)
        .def(
            "__exit__",
            [](PyDataset& self, nb::handle, nb::handle, nb::handle) {
                self.close();
                // False tells Python not to swallow an exception raised in the with block; the
                // file is closed either way.
                return false;
            },
            "exc_type"_a.none(), "exc_value"_a.none(), "traceback"_a.none())
        .def("__repr__", [](const PyDataset& self) {
            // Tested first because get() throws on a closed dataset, and repr() should still work
            // then.
            if (self.closed()) return std::string("<closed ryk.Dataset>");
            // One copy serves the three uses below. The size reads width x height, the reverse of
            // the shape property.
            const auto d = self.get();
            return "<ryk.Dataset " + d->name() + " " + std::to_string(d->header().width) + " x " +
                   std::to_string(d->header().height) + ">";
        });

    m.def(
        "open",
        [](const PathArg& path) {
            std::shared_ptr<const api::Dataset> dataset;
            {
                // Opening may wait on disk or network, so other Python threads run meanwhile; the
                // wrapper object is built after the GIL is back.
                nb::gil_scoped_release release;
                dataset = with_inputs({&path}, [&] { return std::make_shared<const api::Dataset>(path.string()); });
            }
            return PyDataset(std::move(dataset));
        },
        "path"_a,
        "Open a .ryk file for reading windows: a local path, an http(s)://, s3://, gs:// or az:// URL, or a GDAL "
        "/vsi... path (remote files are read with GDAL's settings and credentials). Reads the header and the block "
        "index only.");
}

}  // namespace ryk::python
