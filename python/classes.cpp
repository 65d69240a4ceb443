// Read-only result classes. No constructor is bound: instances come only from
// the module's functions, and every attribute is a read-only property.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <optional>

#include "bindings.hpp"
#include "ryk/api.hpp"

namespace nb = nanobind;

namespace ryk::python {

void register_classes(nb::module_& m) {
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
