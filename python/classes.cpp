// Read-only result classes. No constructor is bound: instances come only from
// the module's functions, and every attribute is a read-only property.
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <optional>

#include "bindings.hpp"
#include "ryk/api.hpp"

namespace nb = nanobind;

namespace ryk::python {

void register_classes(nb::module_& m) {
    using api::EncodeResult;
    nb::class_<EncodeResult>(m, "EncodeResult", "Result of a successful encode.")
        .def_ro("width", &EncodeResult::width)
        .def_ro("height", &EncodeResult::height)
        .def_ro("total_blocks", &EncodeResult::total_blocks)
        .def_ro("predictor_counts", &EncodeResult::predictor_counts,
                "Dict of frozen PredictorId -> block count (0=Gradient, 1=Left, 2=JpegLs, 3=Polynomial, 4=Gap, "
                "5=LeastSquares).")
        .def_ro("output_bytes", &EncodeResult::output_bytes)
        .def_ro("time_load_ms", &EncodeResult::time_load_ms)
        .def_ro("time_quadtree_ms", &EncodeResult::time_quadtree_ms)
        .def_ro("time_entropy_ms", &EncodeResult::time_entropy_ms)
        .def_ro("time_io_ms", &EncodeResult::time_io_ms)
        .def_ro("time_total_ms", &EncodeResult::time_total_ms);

    using api::DecodeResult;
    nb::class_<DecodeResult>(m, "DecodeResult", "Result of a successful decode.")
        .def_ro("blocks_decoded", &DecodeResult::blocks_decoded)
        .def_ro("width", &DecodeResult::width)
        .def_ro("height", &DecodeResult::height);

    nb::class_<GeoTransform>(m, "GeoTransform", "GDAL geotransform (origin + pixel size + rotation).")
        .def_ro("origin_x", &GeoTransform::origin_x)
        .def_ro("origin_y", &GeoTransform::origin_y)
        .def_ro("pixel_width", &GeoTransform::pixel_width)
        .def_ro("pixel_height", &GeoTransform::pixel_height)
        .def_ro("rotation_x", &GeoTransform::rotation_x)
        .def_ro("rotation_y", &GeoTransform::rotation_y);

    using api::FileInfo;
    nb::class_<FileInfo>(m, "FileInfo", "Metadata of a .ryk file (header + block index summary).")
        .def_prop_ro("width", [](const FileInfo& f) { return f.header.width; })
        .def_prop_ro("height", [](const FileInfo& f) { return f.header.height; })
        .def_prop_ro("precision", [](const FileInfo& f) { return f.header.precision; })
        .def_prop_ro("pipeline_id", [](const FileInfo& f) { return f.header.pipeline_id; },
                     "0 = predictor pipeline, 1 = wavelet.")
        .def_prop_ro("context_model", [](const FileInfo& f) { return f.header.context_model; },
                     "0 = Simple, 1 = Extended.")
        .def_prop_ro("flags", [](const FileInfo& f) { return f.header.flags; })
        .def_prop_ro(
            "nodata_value",
            [](const FileInfo& f) -> std::optional<double> {
                if (f.header.flags & container::kFlagHasNodata) return f.header.nodata_value;
                return std::nullopt;
            },
            "NoData value, or None when the source had none.")
        .def_prop_ro("wkt_projection", [](const FileInfo& f) { return f.header.wkt_projection; })
        .def_prop_ro("transform", [](const FileInfo& f) { return f.header.transform; })
        .def_prop_ro("index_offset", [](const FileInfo& f) { return f.header.index_offset; })
        .def_ro("block_count", &FileInfo::block_count)
        .def_ro("total_payload_bytes", &FileInfo::total_payload_bytes);
}

}  // namespace ryk::python
