// Decoding straight to NumPy: the decoded buffers become the arrays' memory
// (no copy), owned by capsules that free them with the arrays.
#include <nanobind/ndarray.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "ryk/api.hpp"
#include "ryk/terrain.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace ryk::python {
namespace {

// Hands a vector's buffer to NumPy as a height x width array.
template <typename T>
nb::ndarray<nb::numpy, T, nb::ndim<2>> to_array(std::unique_ptr<std::vector<T>> buffer, std::size_t height,
                                                 std::size_t width) {
    T* data = buffer->data();
    nb::capsule owner(buffer.get(), [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    buffer.release();
    return nb::ndarray<nb::numpy, T, nb::ndim<2>>(data, {height, width}, owner);
}

}  // namespace

void register_array_functions(nb::module_& m) {
    m.def(
        "read",
        [](const std::string& path, Region region, uint32_t num_threads) {
            const api::DecodeOptions options = decode_options(region, num_threads);
            std::unique_ptr<std::vector<double>> elevations;
            std::size_t height = 0, width = 0;
            {
                nb::gil_scoped_release release;
                container::RykHeader header;
                const terrain::IntGrid grid = api::decode_grid(path, options, &header);
                height = grid.height;
                width = grid.width;
                const std::optional<double> nodata = api::region_nodata(header, options);
                elevations = std::make_unique<std::vector<double>>(height * width);
                if (height > 0 && width > 0)
                    terrain::dequantize_rows(grid, 0, grid.height, header.precision, nodata, elevations->data());
            }
            return to_array(std::move(elevations), height, width);
        },
        "path"_a, "region"_a = nb::none(), "num_threads"_a = 0,
        "Decode a .ryk file, or a region (x, y, width, height) of it, into a float64 NumPy array of height x width "
        "elevations: value x precision, NoData pixels as the file's NoData value; pixels of the region past the grid's "
        "edge are NoData too (the file's NoData value, else NaN). Same region rules and errors as decode().");
    m.def(
        "read_quantized",
        [](const std::string& path, Region region, uint32_t num_threads) {
            const api::DecodeOptions options = decode_options(region, num_threads);
            std::unique_ptr<std::vector<int32_t>> values;
            std::unique_ptr<std::vector<uint8_t>> mask;
            std::size_t height = 0, width = 0;
            {
                nb::gil_scoped_release release;
                terrain::IntGrid grid = api::decode_grid(path, options);
                height = grid.height;
                width = grid.width;
                values = std::make_unique<std::vector<int32_t>>(std::move(grid.values));
                mask = std::make_unique<std::vector<uint8_t>>(std::move(grid.nodata_mask));
            }
            return std::make_pair(to_array(std::move(values), height, width), to_array(std::move(mask), height, width));
        },
        "path"_a, "region"_a = nb::none(), "num_threads"_a = 0,
        "Decode a .ryk file, or a region (x, y, width, height) of it, without dequantizing: returns (values, mask), "
        "the int32 values in precision steps and the uint8 NoData mask (1 = NoData, also past the grid's edge), both "
        "height x width. Same region rules and errors as decode().");
}

}  // namespace ryk::python
