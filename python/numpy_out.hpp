// Decoded rasters handed to NumPy without a copy: the decoded buffers become
// the arrays' memory, owned by capsules that free them with the arrays.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "ryk/api.hpp"
#include "ryk/terrain.hpp"

namespace ryk::python {

namespace nb = nanobind;

using NumpyArray = nb::ndarray<nb::numpy, nb::ndim<2>>;

// Hands a vector's buffer to NumPy as a height x width array.
template <typename T>
inline nb::ndarray<nb::numpy, T, nb::ndim<2>> to_array(std::unique_ptr<std::vector<T>> buffer, std::size_t height,
                                                 std::size_t width) {
    T* data = buffer->data();
    nb::capsule owner(buffer.get(), [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    buffer.release();
    return nb::ndarray<nb::numpy, T, nb::ndim<2>>(data, {height, width}, owner);
}

inline nb::dlpack::dtype dlpack_type(terrain::SampleType type) {
    switch (type) {
        case terrain::SampleType::int16: return nb::dtype<int16_t>();
        case terrain::SampleType::uint16: return nb::dtype<uint16_t>();
        case terrain::SampleType::int32: return nb::dtype<int32_t>();
        case terrain::SampleType::float32: return nb::dtype<float>();
        case terrain::SampleType::float64: return nb::dtype<double>();
    }
    return nb::dtype<double>();
}

/// Elevations of a decoded region in the requested type, decoded into the
/// array's own memory without the GIL.
struct Elevations {
    std::unique_ptr<unsigned char[]> buffer;
    std::size_t height = 0;
    std::size_t width = 0;
    terrain::SampleType type = terrain::SampleType::float64;

    explicit Elevations(terrain::SampleType t) : type(t) {}

    /// The room decode_elevations fills.
    api::ElevationBuffer allocator() {
        return [this](uint32_t w, uint32_t h) -> std::span<std::byte> {
            width = w;
            height = h;
            // Not zeroed: the decoder writes every sample, from the worker
            // threads, which then also take the first touch of each page.
            const std::size_t bytes = std::size_t{w} * h * terrain::sample_type_size(type);
            buffer = std::make_unique_for_overwrite<unsigned char[]>(bytes);
            api::advise_large_buffer(buffer.get(), bytes);
            return {reinterpret_cast<std::byte*>(buffer.get()), bytes};
        };
    }

    /// With the GIL held: the array owning the buffer.
    AnyArray to_numpy() && {
        void* data = buffer.get();
        nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<unsigned char*>(p); });
        buffer.release();
        const std::size_t shape[2] = {height, width};
        return nb::borrow<AnyArray>(nb::cast(NumpyArray(data, 2, shape, owner, nullptr, dlpack_type(type))));
    }
};

/// A decoded quantized grid as (values, mask) arrays, with the GIL held.
inline std::pair<nb::ndarray<nb::numpy, int32_t, nb::ndim<2>>, nb::ndarray<nb::numpy, uint8_t, nb::ndim<2>>>
quantized_arrays(terrain::IntGrid&& grid) {
    const std::size_t height = grid.height, width = grid.width;
    auto values = std::make_unique<std::vector<int32_t>>(std::move(grid.values));
    auto mask = std::make_unique<std::vector<uint8_t>>(std::move(grid.nodata_mask));
    return {to_array(std::move(values), height, width), to_array(std::move(mask), height, width)};
}

}  // namespace ryk::python
