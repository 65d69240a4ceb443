// NumPy in and out: decoding .ryk files and .ryk bytes into arrays (the
// decoded buffers become the arrays' memory, owned by capsules that free them
// with the arrays), and encoding an array held in memory into .ryk bytes.
#include <nanobind/ndarray.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bindings.hpp"
#include "numpy_out.hpp"
#include "ryk/api.hpp"
#include "ryk/terrain.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace ryk::python {

/// A bytes-like argument (bytes, bytearray, memoryview, a NumPy uint8 array,
/// anything with a contiguous buffer), held for as long as the call runs.
struct BufferArg {
    // `bytes` points into the exporting object's memory, so it may be read only while this
    // reference is held.
    nb::object owner;  ///< a capsule that releases the buffer
    std::span<const uint8_t> bytes;
};

}  // namespace ryk::python

namespace nanobind::detail {

// Teaches nanobind to accept an object that exports a contiguous buffer, without copying its
// bytes.
template <>
struct type_caster<ryk::python::BufferArg> {
    NB_TYPE_CASTER(ryk::python::BufferArg, const_name("collections.abc.Buffer"))
    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
        // On the heap because it must outlive this function: PyBuffer_Release later needs the same
        // structure that PyObject_GetBuffer filled.
        auto view = std::make_unique<Py_buffer>();
        // PyBUF_SIMPLE asks for plain contiguous bytes and does not demand write access, so bytes
        // objects pass while a strided view such as a[::2] is refused.
        if (PyObject_GetBuffer(src.ptr(), view.get(), PyBUF_SIMPLE) != 0) {
            // A caster reports a mismatch by returning false. The exception PyObject_GetBuffer set
            // must not stay pending, or it would get in the way of the TypeError nanobind raises
            // itself.
            PyErr_Clear();
            return false;
        }
        value.bytes = {static_cast<const uint8_t*>(view->buf), static_cast<std::size_t>(view->len)};
        // The capsule ties the release of the buffer to the last reference to `owner`. Its name is
        // null here and in the destructor's PyCapsule_GetPointer, which fails when the two names
        // differ.
        PyObject* owner = PyCapsule_New(view.get(), nullptr, [](PyObject* capsule) noexcept {
            auto* v = static_cast<Py_buffer*>(PyCapsule_GetPointer(capsule, nullptr));
            // The release reads the structure, so it has to come before the delete.
            PyBuffer_Release(v);
            delete v;
        });
        // With no capsule to do it, the buffer is released by hand; the unique_ptr still frees the
        // structure.
        if (owner == nullptr) {
            PyBuffer_Release(view.get());
            PyErr_Clear();
            return false;
        }
        // The capsule's destructor now deletes the structure, so the unique_ptr has to let go of
        // it or it would be freed twice.
        view.release();
        value.owner = steal(owner);
        return true;
    }
    // Gives Python the capsule with a new reference, not the object the buffer came from.
    static handle from_cpp(const ryk::python::BufferArg& v, rv_policy, cleanup_list*) noexcept {
        return v.owner.inc_ref();
    }
};

}  // namespace nanobind::detail

namespace ryk::python {
namespace {

using InputArray = nb::ndarray<nb::ro, nb::ndim<2>, nb::device::cpu>;

// Expands IEEE 754 half precision: one sign bit, five exponent bits, ten mantissa bits. A double
// holds each such value exactly. For example 0x3E00 has exponent 15 and mantissa 512, so
// ldexp(1536, -10) gives 1.5.
double half_to_double(uint16_t h) noexcept {
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    double v;
    // Zero and the subnormals have no implicit leading 1, so the mantissa alone counts steps of
    // 2^-24: 0x0001 is 2^-24. Normal numbers add that bit as 1024.
    if (exponent == 0)
        v = std::ldexp(mantissa, -24);
    else if (exponent == 31)
        v = mantissa != 0 ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    else
        v = std::ldexp(mantissa + 1024, exponent - 25);
    // The sign goes on last so that it reaches zero and infinity too: 0x8000 gives -0.0 and 0xFC00
    // gives minus infinity.
    return (h & 0x8000) != 0 ? -v : v;
}

/// float16 samples, read as their bits.
struct Half {
    // The sole member, so a Half pointer steps through float16 data sample by sample, while the
    // separate type keeps copy_samples from taking the bits for a uint16 number.
    uint16_t bits;
};

// Writes the samples to `out` row by row without gaps, whatever the layout of the source. T must
// match the array's element type, which samples_of sees to, and `out` needs room for rows x cols
// doubles.
template <typename T>
void copy_samples(const InputArray& a, double* out) {
    const auto* base = static_cast<const T*>(a.data());
    const std::size_t rows = a.shape(0), cols = a.shape(1);
    // nanobind counts strides in elements, not bytes, and they are signed: a flipped array has a
    // negative one. The indexes are therefore cast to int64_t before the multiplication.
    const int64_t s0 = a.stride(0), s1 = a.stride(1);
    for (std::size_t r = 0; r < rows; ++r) {
        const T* row = base + static_cast<int64_t>(r) * s0;
        for (std::size_t c = 0; c < cols; ++c) {
            const T v = row[static_cast<int64_t>(c) * s1];
            if constexpr (std::is_same_v<T, Half>)
                *out++ = half_to_double(v.bits);
            else
                *out++ = static_cast<double>(v);
        }
    }
}

/// The argument as an array nanobind can read in place (with the GIL). A
/// masked array is refused (its masked samples would be coded as values); a
/// NumPy array in non-native byte order is converted to native order first.
InputArray input_array(const AnyArray& arg) {
    const nb::module_ numpy = nb::module_::import_("numpy");
    // An object that is not a NumPy array goes to nanobind unchanged; the cast below decides
    // whether it can be viewed as one.
    nb::object candidate = arg;
    if (nb::isinstance(arg, numpy.attr("ndarray"))) {
        if (nb::isinstance(arg, numpy.attr("ma").attr("MaskedArray")))
            throw nb::type_error("encode_array takes no masked array: pass array.filled(v) with nodata=v");
        const nb::object dtype = arg.attr("dtype");
        // The element type nanobind reports has a code, a width and lanes but no byte order, so
        // swapped samples would go unnoticed later. astype makes a new array and leaves the
        // caller's untouched.
        if (!nb::cast<bool>(dtype.attr("isnative")))
            candidate = arg.attr("astype")(dtype.attr("newbyteorder")("="));
    }
    InputArray array;
    // The cast checks for two dimensions and CPU memory, and nb::ro admits read-only arrays. It
    // does not restrict the element type, which is why callers run require_numbers next.
    if (!nb::try_cast(candidate, array))
        throw nb::type_error("encode_array needs a 2-D array of integers or floating-point numbers");
    // The view holds its own reference to the storage, so a converted copy survives the end of
    // `candidate`.
    return array;
}

/// Checks the array's element type before anything else happens (with the GIL).
void require_numbers(const InputArray& a) {
    const auto t = a.dtype();
    // Type codes other than Int, UInt and Float, such as those of boolean and complex arrays,
    // match neither test and are refused.
    const bool integer = (t.code == static_cast<uint8_t>(nb::dlpack::dtype_code::Int) ||
                          t.code == static_cast<uint8_t>(nb::dlpack::dtype_code::UInt)) &&
                         (t.bits == 8 || t.bits == 16 || t.bits == 32 || t.bits == 64);
    const bool floating = t.code == static_cast<uint8_t>(nb::dlpack::dtype_code::Float) &&
                          (t.bits == 16 || t.bits == 32 || t.bits == 64);
    // samples_of relies on this check: it switches on the width and treats what is not 8, 16 or 32
    // bits as 64. Admitting another type here without a case there would read memory at the wrong
    // width.
    if (!(integer || floating) || t.lanes != 1)
        throw nb::type_error("encode_array needs a 2-D array of integers or floating-point numbers");
}

/// The array's samples as row-major doubles: the array's own memory when it
/// already is that, else `copy` filled with the converted samples.
const double* samples_of(const InputArray& a, std::vector<double>& copy) {
    const auto t = a.dtype();
    const std::size_t rows = a.shape(0), cols = a.shape(1);
    const bool is_double = t.code == static_cast<uint8_t>(nb::dlpack::dtype_code::Float) && t.bits == 64;
    // A packed 3 x 4 array has strides 4 and 1, counted in elements. The stride of a side of
    // length 0 or 1 is never stepped along, so it is not compared. The pointer returned here is
    // valid only as long as the array, and `copy` stays empty.
    if (is_double && (rows <= 1 || a.stride(0) == static_cast<int64_t>(cols)) && (cols <= 1 || a.stride(1) == 1))
        return static_cast<const double*>(a.data());
    // Sized before the copy because copy_samples writes through a bare pointer. The caller must
    // not resize or destroy `copy` while it uses the result.
    copy.resize(rows * cols);
    const bool is_float = t.code == static_cast<uint8_t>(nb::dlpack::dtype_code::Float);
    const bool is_signed = t.code == static_cast<uint8_t>(nb::dlpack::dtype_code::Int);
    // After require_numbers, a type that is neither float nor signed must be unsigned, and 8 bits
    // can only mean an integer.
    switch (t.bits) {
        case 8: is_signed ? copy_samples<int8_t>(a, copy.data()) : copy_samples<uint8_t>(a, copy.data()); break;
        case 16:
            if (is_float)
                copy_samples<Half>(a, copy.data());
            else
                is_signed ? copy_samples<int16_t>(a, copy.data()) : copy_samples<uint16_t>(a, copy.data());
            break;
        case 32:
            if (is_float)
                copy_samples<float>(a, copy.data());
            else
                is_signed ? copy_samples<int32_t>(a, copy.data()) : copy_samples<uint32_t>(a, copy.data());
            break;
        // Reached with 64 bits only. Doubles come here when they are not packed in row order, as
        // in a transposed array. Integers beyond 2^53 are rounded: 9007199254740993 becomes
        // 9007199254740992.
        default:
            if (is_float)
                copy_samples<double>(a, copy.data());
            else
                is_signed ? copy_samples<int64_t>(a, copy.data()) : copy_samples<uint64_t>(a, copy.data());
            break;
    }
    return copy.data();
}

}  // namespace

// The bindings share one pattern: arguments are converted and checked under the GIL, the codec
// runs with the GIL released, and the result becomes a Python object once it is held again. Code
// added inside a release scope must not touch Python objects.
void register_array_functions(nb::module_& m) {
    m.def(
        "read",
        [](const PathArg& path, Region region, uint32_t num_threads, const DTypeArg& dtype,
           std::optional<uint32_t> overview) {
            const api::DecodeOptions options = decode_options(region, num_threads, overview);
            // Has to come before the release scope, since it may import numpy.
            const terrain::SampleType type = sample_type_of(dtype);
            Elevations elevations(type);
            {
                nb::gil_scoped_release release;
                // The decoder gets its output memory from this allocator, so the pixels land
                // directly in what becomes the array. A failure leaves through the release scope,
                // which takes the GIL back before nanobind raises it in Python.
                with_inputs({&path}, [&] { api::decode_elevations(path.string(), options, type, elevations.allocator()); });
            }
            return std::move(elevations).to_numpy();
        },
        "path"_a, "region"_a = nb::none(), "num_threads"_a = 0, "dtype"_a = nb::none(), nb::kw_only(),
        "overview"_a = nb::none(),
        "Decode a .ryk file (a path, a URL or a /vsi... path), or a region (x, y, width, height) of it, into a NumPy "
        "array of height x width "
        "elevations: value x precision, NoData pixels as the file's NoData value; pixels of the region past the grid's "
        "edge are NoData too (the file's NoData value, else NaN). Same region rules and errors as decode(); dtype "
        "(None = float64) as in decode().");
    m.def(
        "read_quantized",
        [](const PathArg& path, Region region, uint32_t num_threads, std::optional<uint32_t> overview) {
            const api::DecodeOptions options = decode_options(region, num_threads, overview);
            // Declared outside the release scope because the arrays are built from it after the
            // GIL is back.
            terrain::IntGrid grid;
            {
                nb::gil_scoped_release release;
                grid = with_inputs({&path}, [&] { return api::decode_grid(path.string(), options); });
            }
            return quantized_arrays(std::move(grid));
        },
        "path"_a, "region"_a = nb::none(), "num_threads"_a = 0, nb::kw_only(), "overview"_a = nb::none(),
        "Decode a .ryk file, or a region (x, y, width, height) of it, without dequantizing: returns (values, mask), "
        "the int32 values in precision steps and the uint8 NoData mask (1 = NoData, also past the grid's edge), both "
        "height x width. Same region rules and errors as decode().");
    m.def(
        "encode_array",
        [](const AnyArray& array_arg, double precision, std::optional<double> nodata,
           std::optional<std::variant<GeoTransform, std::array<double, 6>>> transform, const std::string& crs_wkt,
           const std::string& pipeline, const std::string& context, bool disable_quadtree, uint32_t num_threads,
           bool overviews, std::optional<double> overview_precision, const std::string& tune) {
            // Options are checked before the array, so a call with both an unknown pipeline and an
            // unusable array reports the pipeline.
            const api::EncodeOptions options = encode_options(precision, pipeline, context, disable_quadtree,
                                                              num_threads, overviews, overview_precision, tune);
            // Must stay alive until the encode ends, because view.data may point straight into its
            // memory.
            InputArray array = input_array(array_arg);
            require_numbers(array);
            TerrainView view;
            view.nodata = nodata;
            view.wkt_projection = crs_wkt;
            if (transform) {
                if (const auto* t = std::get_if<GeoTransform>(&*transform))
                    view.transform = *t;
                else {
                    // The braces fill GeoTransform in the declaration order of its members, so
                    // reordering those members would silently scramble the transform.
                    const auto& c = std::get<std::array<double, 6>>(*transform);
                    view.transform = GeoTransform{c[0], c[1], c[2], c[3], c[4], c[5]};
                }
            }
            const std::size_t rows = array.shape(0), cols = array.shape(1);
            // The casts below keep only 32 bits: without this check a side of 4294967296 would
            // become 0.
            if (rows > std::numeric_limits<uint32_t>::max() || cols > std::numeric_limits<uint32_t>::max())
                throw std::invalid_argument("array sides must be below 4294967296");
            view.height = static_cast<uint32_t>(rows);
            view.width = static_cast<uint32_t>(cols);
            std::vector<uint8_t> bytes;
            {
                nb::gil_scoped_release release;
                api::validate_precision(options.pipeline_id, options.precision);  // before any copy
                // Lives in the same scope as the encode call because view.data may point into it.
                // Once the scope ends, view.data must not be read.
                std::vector<double> copy;
                view.data = samples_of(array, copy);
                bytes = api::encode_array(view, options);
            }
            // nb::bytes copies the vector into a new Python object, which is why it waits for the
            // GIL.
            return nb::bytes(bytes.data(), bytes.size());
        },
        "array"_a, "precision"_a = 1.0, nb::kw_only(), "nodata"_a = nb::none(), "transform"_a = nb::none(),
        "crs_wkt"_a = "", "pipeline"_a = "predictor", "context"_a = "simple", "disable_quadtree"_a = false,
        "num_threads"_a = 0, "overviews"_a = false, "overview_precision"_a = nb::none(), "tune"_a = "balanced",
        "Compress a 2-D integer or floating-point array (rows = raster rows) into .ryk bytes: the bytes encode() "
        "writes for a raster with the same samples, NoData value, transform (a GeoTransform or GDAL's six "
        "coefficients, as rasterio's transform.to_gdal() gives them) and CRS (WKT, stored as given). Same "
        "quantization, NoData and error rules, and the same tune, as encode().");
    m.def(
        "_encode_lean_chunk",
        [](const AnyArray& array_arg, double precision, std::optional<double> nodata) {
            InputArray array = input_array(array_arg);
            require_numbers(array);
            // Only samples, NoData value and shape are set, with no transform or CRS. The caller
            // has to remember precision, NoData value and shape, since _decode_lean_chunk asks for
            // them again.
            TerrainView view;
            view.nodata = nodata;
            view.height = static_cast<uint32_t>(array.shape(0));
            view.width = static_cast<uint32_t>(array.shape(1));
            std::vector<uint8_t> bytes;
            {
                nb::gil_scoped_release release;
                std::vector<double> copy;
                view.data = samples_of(array, copy);
                bytes = api::encode_lean_chunk(view, precision, 1);
            }
            return nb::bytes(bytes.data(), bytes.size());
        },
        "array"_a, "precision"_a, "nodata"_a.none(),
        "A 2-D array as a lean chunk (the compact blocks without the container), for ryk.zarr.");
    m.def(
        "_decode_lean_chunk",
        [](const BufferArg& data, double precision, std::optional<double> nodata, uint32_t rows, uint32_t cols) {
            // Fixed to float64 because the buffer is written through a double pointer below;
            // another type here would make that cast wrong.
            Elevations elevations(terrain::SampleType::float64);
            {
                nb::gil_scoped_release release;
                // Width goes before height in this call, the reverse of the Python argument order.
                // `data` holds the buffer, so its bytes stay readable without the GIL.
                const terrain::IntGrid stored = api::decode_lean_chunk(data.bytes, cols, rows);
                // Rows and columns the chunk left out (all NoData) come back as NoData.
                terrain::IntGrid grid;
                grid.width = cols;
                grid.height = rows;
                grid.values.assign(std::size_t{rows} * cols, 0);
                // Every pixel starts as NoData and the loop overwrites the stored part: a 2 x 2
                // chunk read as 3 rows of 4 leaves 12 - 4 = 8 pixels masked.
                grid.nodata_mask.assign(grid.values.size(), 1);
                for (uint32_t y = 0; y < stored.height; ++y)
                    for (uint32_t x = 0; x < stored.width; ++x) {
                        // The grids differ in row length, so each index uses its own width. With
                        // cols = 4 and a stored width of 2, pixel (1, 1) is read at index 3 and
                        // written at index 5. Widening y to size_t first keeps the product from
                        // wrapping at 32 bits.
                        grid.values[std::size_t{y} * cols + x] = stored.values[std::size_t{y} * stored.width + x];
                        grid.nodata_mask[std::size_t{y} * cols + x] =
                            stored.nodata_mask[std::size_t{y} * stored.width + x];
                    }
                const double fill = nodata.value_or(std::numeric_limits<double>::quiet_NaN());
                // The allocator takes width, then height, and must be called before
                // dequantize_rows, which fills the memory it returns.
                auto* out = reinterpret_cast<double*>(elevations.allocator()(cols, rows).data());
                terrain::dequantize_rows(grid, 0, rows, precision, fill, out);
            }
            return std::move(elevations).to_numpy();
        },
        "data"_a, "precision"_a, "nodata"_a.none(), "rows"_a, "cols"_a,
        "The rows x cols float64 elevations of a lean chunk (NoData as `nodata`, NaN when None), for ryk.zarr.");
    m.def(
        "decode_array",
        [](const BufferArg& data, Region region, uint32_t num_threads, const DTypeArg& dtype) {
            const api::DecodeOptions options = decode_options(region, num_threads);
            const terrain::SampleType type = sample_type_of(dtype);
            Elevations elevations(type);
            {
                nb::gil_scoped_release release;
                // Not wrapped in with_inputs: the content is already in memory, so there is no
                // path that could be missing.
                api::decode_array_elevations(data.bytes, options, type, elevations.allocator());
            }
            return std::move(elevations).to_numpy();
        },
        "data"_a, "region"_a = nb::none(), "num_threads"_a = 0, "dtype"_a = nb::none(),
        "Decode .ryk content held in memory (bytes, bytearray, memoryview, ...), or a region (x, y, width, height) "
        "of it, into a NumPy array: the array read() gives for a file holding these bytes.");
}

}  // namespace ryk::python
