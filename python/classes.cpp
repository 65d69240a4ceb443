// Read-only result classes. No constructor is bound: instances come only from
// the module's functions, and every attribute is a read-only property. Each
// class has to_dict() (the record as the ryk program's --json prints it) and a
// repr showing its main fields.
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "records_json.hpp"
#include "analyzer/analyzer.hpp"
#include "ryk/api.hpp"

namespace nb = nanobind;

namespace ryk::python {
namespace {

// Exposes the library's result structs to Python and derives to_dict() and the repr of each from
// one source, its JSON record. records::to_json turns a struct into a JSON value, and the
// recursion here turns that into plain Python objects. register_classes binds the attributes class
// by class and then calls add_dict_and_repr on the class just made. Attributes are read from the
// struct itself, so a property and the JSON key for the same thing may have different names. The
// conversion creates Python objects and needs the GIL.
nb::object to_python(const records::Json& j) {
    switch (j.type()) {
        case records::Json::value_t::null: return nb::none();
        case records::Json::value_t::boolean: return nb::bool_(j.get<bool>());
        case records::Json::value_t::number_integer: return nb::int_(j.get<int64_t>());
        // Kept apart from the signed case so that large counts survive: read as int64_t,
        // 18446744073709551615 would come out as -1.
        case records::Json::value_t::number_unsigned: return nb::int_(j.get<uint64_t>());
        case records::Json::value_t::number_float: return nb::float_(j.get<double>());
        // text() replaces bytes that are not UTF-8, so a badly encoded string, such as a WKT read
        // from a file, does not make to_dict() or the repr fail.
        case records::Json::value_t::string: return text(j.get_ref<const std::string&>());
        case records::Json::value_t::array: {
            nb::list list;
            for (const auto& item : j) list.append(to_python(item));
            return list;
        }
        case records::Json::value_t::object: {
            nb::dict dict;
            // A Python dict keeps insertion order, so the keys appear in the order in which the
            // JSON object iterates them.
            for (const auto& [key, item] : j.items()) dict[text(key)] = to_python(item);
            return dict;
        }
        // Value kinds without a case above turn into None instead of raising.
        default: return nb::none();
    }
}

/// Adds to_dict() and a repr "Name(field=value, ...)" of the given fields of to_dict().
template <typename Record, typename... Extra>
void add_dict_and_repr(nb::class_<Record, Extra...>& cls, const char* name, std::vector<const char*> fields) {
    // Each call builds a new dict, so changing it does not affect the record. nb::borrow does not
    // check the type, so to_json must return a JSON object, not a list or a number, for a record
    // bound this way.
    cls.def(
        "to_dict", [](const Record& r) { return nb::borrow<PlainDict>(to_python(records::to_json(r))); },
        "The record as a dict of plain values (as the ryk program's --json prints it): names beside ids, the "
        "NoData value as a number, 'nan' or None, byte counts as int, other non-finite numbers as None.");
    // Python keeps this lambda as long as the class, long after this function returns, so it
    // captures by value. `name` and the entries of `fields` are still bare pointers, which is why
    // callers pass string literals.
    cls.def("__repr__", [name, fields](const Record& r) {
        // The whole record is converted even though a few fields are printed, so a repr does the
        // full work of to_json.
        const records::Json j = records::to_json(r);
        std::string out = std::string(name) + "(";
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) out += ", ";
            // at() throws for a key the JSON lacks, so a misspelt field shows up when repr() is
            // called, not when the module loads. Python's own repr formats the value: strings get
            // quotes and a JSON null prints as None.
            out += std::string(fields[i]) + "=" + nb::cast<std::string>(nb::repr(to_python(j.at(fields[i]))));
        }
        return out + ")";
    });
}

}  // namespace

// nanobind can return a C++ value only if its class is registered. GeoTransform, for instance, has
// to be bound for FileInfo.transform to work, and the element classes for the lists of
// AnalysisReport; dropping one makes the property that returns it raise TypeError.
void register_classes(nb::module_& m) {
    using api::EncodeResult;
    // def_ro returns a reference to the class object, and `auto` copies that handle, which refers
    // to the same Python type. It is kept in a variable because add_dict_and_repr takes an lvalue.
    // predictor_counts reaches Python as a new dict on each access, so editing it leaves the
    // result unchanged.
    auto encode_result_class = nb::class_<EncodeResult>(m, "EncodeResult", "Result of a successful encode.")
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
        .def_ro("time_total_ms", &EncodeResult::time_total_ms)
        .def_ro("nonfinite_nodata", &EncodeResult::nonfinite_nodata,
                "NaN or infinite samples stored as NoData (beyond the source's declared NoData value).");
    // The list sets both the choice and the order of the printed fields. Each name must be a key
    // of the record's JSON; being bound as a property above is not enough.
    add_dict_and_repr(encode_result_class, "EncodeResult", {"width", "height", "output_bytes", "total_blocks", "time_total_ms"});

    using api::DecodeResult;
    auto decode_result_class = nb::class_<DecodeResult>(m, "DecodeResult", "Result of a successful decode.")
        .def_ro("blocks_decoded", &DecodeResult::blocks_decoded)
        .def_ro("width", &DecodeResult::width)
        .def_ro("height", &DecodeResult::height);
    // For a decode of 1024 x 512 pixels in 2 blocks this prints DecodeResult(width=1024,
    // height=512, blocks_decoded=2).
    add_dict_and_repr(decode_result_class, "DecodeResult", {"width", "height", "blocks_decoded"});

    // Besides being returned by FileInfo.transform, an instance is accepted as the `transform`
    // argument of encode_array. As Python code cannot construct one, that function also takes six
    // plain numbers.
    auto geo_transform_class = nb::class_<GeoTransform>(m, "GeoTransform", "GDAL geotransform (origin + pixel size + rotation).")
        .def_ro("origin_x", &GeoTransform::origin_x)
        .def_ro("origin_y", &GeoTransform::origin_y)
        .def_ro("pixel_width", &GeoTransform::pixel_width)
        .def_ro("pixel_height", &GeoTransform::pixel_height)
        .def_ro("rotation_x", &GeoTransform::rotation_x)
        .def_ro("rotation_y", &GeoTransform::rotation_y);
    // Printed in the order of GDAL's six coefficients, not in that of the properties above. GDAL
    // computes x = origin_x + column * pixel_width + row * rotation_x and y = origin_y + column *
    // rotation_y + row * pixel_height. With origin_x 500, pixel_width 30 and no rotation, column
    // 10 starts at x = 800.
    add_dict_and_repr(geo_transform_class, "GeoTransform", {"origin_x", "pixel_width", "rotation_x", "origin_y", "rotation_y", "pixel_height"});

    using api::FileInfo;
    // def_ro needs a pointer to a member of the bound class itself, so whatever sits in the nested
    // header goes through a lambda. That makes the header's fields look like direct attributes of
    // FileInfo. The lambdas return by value, so `transform` and `overviews` are copies that stay
    // valid after the FileInfo is gone.
    auto file_info_class = nb::class_<FileInfo>(m, "FileInfo", "Metadata of a .ryk file (header + block index summary).")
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
                // The flag decides, not the number: it tells a declared NoData value of 0.0 from
                // none at all. Without the test, a file that has no NoData value would report
                // whatever the header field holds.
                if (f.header.flags & container::kFlagHasNodata) return f.header.nodata_value;
                return std::nullopt;
            },
            "NoData value, or None when the source had none.")
        .def_prop_ro(
            "wkt_projection", [](const FileInfo& f) { return text(f.header.wkt_projection); },
            "The stored WKT; bytes that are not UTF-8 read as U+FFFD (the replacement character).")
        .def_prop_ro("transform", [](const FileInfo& f) { return f.header.transform; })
        .def_prop_ro("index_offset", [](const FileInfo& f) { return f.header.index_offset; })
        .def_ro("block_count", &FileInfo::block_count)
        .def_ro("total_payload_bytes", &FileInfo::total_payload_bytes)
        .def_prop_ro("overviews", [](const FileInfo& f) { return f.overviews; },
                     "The overview levels' sizes [(width, height), ...], finest first.");
    // `pipeline` and `context` are keys of the JSON record, where names stand beside the ids. The
    // matching properties are called pipeline_id and context_model, so these two entries cannot be
    // read as attributes.
    add_dict_and_repr(file_info_class, "FileInfo", {"width", "height", "precision", "pipeline", "context", "nodata_value", "block_count"});

    using api::VerifyResult;
    // The two measures cover different pixels. One that is NoData on a single side counts in
    // mismatched_pixels but has no difference to add to max_error, so max_error can be 0.0 while
    // mismatched_pixels is not.
    auto verify_result_class = nb::class_<VerifyResult>(m, "VerifyResult", "Outcome of verify().")
        .def_ro("passed", &VerifyResult::passed)
        .def_ro("message", &VerifyResult::message)
        .def_ro("blocks_checked", &VerifyResult::blocks_checked)
        .def_ro("pixels_checked", &VerifyResult::pixels_checked)
        .def_ro("mismatched_pixels", &VerifyResult::mismatched_pixels,
                "Pixels outside half a precision step of the source, or NoData in only one of file and source.")
        .def_ro("max_error", &VerifyResult::max_error,
                "Largest |decoded - source| over the pixels valid in both (0.0 in checksum mode).");
    add_dict_and_repr(verify_result_class, "VerifyResult", {"passed", "message", "max_error"});

    using api::BlockSummary;
    // The position, size and offset come from the block's index entry, while `coding` is a member
    // of the summary itself. Offset and size are both in bytes: a block with offset 1000 and size
    // 250 takes up bytes 1000 to 1249 of the file.
    auto block_summary_class =
        nb::class_<BlockSummary>(m, "BlockSummary", "One block of a .ryk file: where it lies, its bytes, its coding.")
            .def_prop_ro("x", [](const BlockSummary& b) { return b.entry.x; }, "Left column in the grid.")
            .def_prop_ro("y", [](const BlockSummary& b) { return b.entry.y; }, "Top row in the grid.")
            .def_prop_ro("width", [](const BlockSummary& b) { return b.entry.width; })
            .def_prop_ro("height", [](const BlockSummary& b) { return b.entry.height; })
            .def_prop_ro(
                "offset", [](const BlockSummary& b) { return b.entry.offset; }, "File offset of its first byte.")
            .def_prop_ro("size", [](const BlockSummary& b) { return b.entry.size; }, "Bytes of the coded block.")
            .def_ro("coding", &BlockSummary::coding,
                    "The block's predictor ('Left', simple and extended context models), its compact block format "
                    "('adaptive, gentle, taps'; 'static, ...' for the fast static codes) or 'wavelet'.");
    // `offset` is left out of the repr but remains available as a property.
    add_dict_and_repr(block_summary_class, "BlockSummary", {"x", "y", "width", "height", "size", "coding"});

    using namespace analyzer;
    // Places count from the right: a magnitude of 347 has 7 in place 0, 4 in place 1 and 3 in
    // place 2. Instances reach Python through the digit_planes list of AnalysisReport.
    auto digit_plane_entropy_class = nb::class_<DigitPlaneEntropy>(
        m, "DigitPlaneEntropy",
        "Shannon entropy of one decimal digit plane of the quantized magnitudes (place 0 = units = finest plane).")
        .def_ro("place", &DigitPlaneEntropy::place)
        .def_ro("bpp", &DigitPlaneEntropy::bpp);
    add_dict_and_repr(digit_plane_entropy_class, "DigitPlaneEntropy", {"place", "bpp"});

    // The element type of AnalysisReport.precision_estimates. Each instance carries its own
    // precision, so an entry can be read without knowing its position in the list.
    auto precision_estimate_class = nb::class_<PrecisionEstimate>(m, "PrecisionEstimate", "Estimated coding cost at a coarser precision.")
        .def_ro("precision", &PrecisionEstimate::precision)
        .def_ro("bpp", &PrecisionEstimate::bpp)
        .def_ro("estimated_file_bytes", &PrecisionEstimate::estimated_file_bytes);
    add_dict_and_repr(precision_estimate_class, "PrecisionEstimate", {"precision", "bpp", "estimated_file_bytes"});

    auto predictor_performance_class = nb::class_<PredictorPerformance>(m, "PredictorPerformance", "Per-predictor analysis result.")
        .def_ro("id", &PredictorPerformance::id,
                "Frozen PredictorId (0=Gradient, 1=Left, 2=JpegLs, 3=Polynomial, 4=Gap, 5=LeastSquares).")
        .def_prop_ro("name",
                     [](const PredictorPerformance& p) -> std::optional<std::string> {
                         // The name is a C string that may be null, and building a std::string
                         // from a null pointer is undefined behaviour. A null therefore has to be
                         // caught first and becomes None, while the id is still there to identify
                         // the predictor.
                         if (p.name == nullptr) return std::nullopt;
                         return std::string(p.name);
                     })
        .def_ro("selection_bpp", &PredictorPerformance::selection_bpp)
        .def_ro("shannon_bpp", &PredictorPerformance::shannon_bpp)
        .def_ro("usage_blocks", &PredictorPerformance::usage_blocks)
        .def_ro("avg_abs_residual", &PredictorPerformance::avg_abs_residual);
    // `shannon_bpp` and `avg_abs_residual` are properties only; the repr stays short because these
    // records are usually seen several at a time, in the list AnalysisReport.predictors.
    add_dict_and_repr(predictor_performance_class, "PredictorPerformance", {"id", "name", "selection_bpp", "usage_blocks"});

    auto entropy_budget_class = nb::class_<EntropyBudget>(m, "EntropyBudget", "Estimated bit budget breakdown (mirrors the encoder cost model).")
        .def_ro("magnitude_class_bpp", &EntropyBudget::magnitude_class_bpp)
        .def_ro("zero_run_bpp", &EntropyBudget::zero_run_bpp)
        .def_ro("remainder_bpp", &EntropyBudget::remainder_bpp)
        .def_ro("params_bpp", &EntropyBudget::params_bpp)
        .def_ro("overhead_bpp", &EntropyBudget::overhead_bpp)
        .def_ro("total_bpp", &EntropyBudget::total_bpp);
    // Prints the total alone; the separate parts of the budget are read as properties.
    add_dict_and_repr(entropy_budget_class, "EntropyBudget", {"total_bpp"});

    // For exact_precision, samples 12.25 and 3.5 give 0.01, since a step of 0.1 cannot hold 12.25.
    // The value 0.0 means that no such step exists, so test for it before dividing by it or
    // passing it on as a precision.
    auto raw_elevation_stats_class = nb::class_<RawElevationStats>(m, "RawElevationStats",
                                  "Statistics of the original (unquantized) raster; NoData excluded.")
        .def_ro("min_val", &RawElevationStats::min_val)
        .def_ro("max_val", &RawElevationStats::max_val)
        .def_ro("mean", &RawElevationStats::mean)
        .def_ro("stddev", &RawElevationStats::stddev)
        .def_ro("valid_pixels", &RawElevationStats::valid_pixels)
        .def_ro("nonfinite_nodata", &RawElevationStats::nonfinite_nodata,
                "NaN or infinite samples treated as NoData beyond the declared NoData value.")
        .def_ro("exact_precision", &RawElevationStats::exact_precision,
                "Coarsest step 10^-k (k <= 6) that holds every valid sample exactly; 0.0 when none does.");
    add_dict_and_repr(raw_elevation_stats_class, "RawElevationStats", {"min_val", "max_val", "mean", "stddev", "valid_pixels"});

    // Shares four attribute names with RawElevationStats but describes the grid after
    // quantization. AnalysisReport offers both, as `quantized` and `raw`, so code that takes
    // either must know which one it was given.
    auto quantized_stats_class = nb::class_<QuantizedStats>(m, "QuantizedStats", "Statistics of the quantized grid the encoder compresses.")
        .def_ro("min_val", &QuantizedStats::min_val)
        .def_ro("max_val", &QuantizedStats::max_val)
        .def_ro("mean", &QuantizedStats::mean)
        .def_ro("stddev", &QuantizedStats::stddev);
    add_dict_and_repr(quantized_stats_class, "QuantizedStats", {"min_val", "max_val", "mean", "stddev"});

    // Nested records and lists are returned as fresh copies on every access.
    auto analysis_report_class = nb::class_<AnalysisReport>(m, "AnalysisReport", "Full decision report from analyze().")
        .def_prop_ro(
            "source", [](const AnalysisReport& r) { return text(r.source); },
            "The raster analysed, as analyze() was given it.")
        .def(
            "plot",
            [](const AnalysisReport& r, const PathArg& path, const std::string& context) {
                // Drawing lives in Python (ryk.report), which imports matplotlib only when asked to draw.
                nb::module_::import_("ryk.report")
                    .attr("write_report")(nb::find(r), text(r.source), path.value, nb::arg("context") = context);
            },
            nb::arg("path"), nb::arg("context") = "compact",
            "Write a one-page report of this analysis to path: a PNG, or an HTML page with the same figures inline "
            "when path ends in .html or .htm. The source is encoded for real at this precision with `context` "
            "(in a temporary directory) for the measured size, the bits per superblock and the coding of each "
            "block. Needs matplotlib: ImportError naming pip install 'ryk[plot]' without it.")
        .def_ro("width", &AnalysisReport::width)
        .def_ro("height", &AnalysisReport::height)
        .def_ro("sample_count", &AnalysisReport::sample_count)
        .def_ro("nodata_pixels", &AnalysisReport::nodata_pixels)
        .def_ro("precision", &AnalysisReport::precision)
        .def_prop_ro("raw", [](const AnalysisReport& r) { return r.raw; })
        .def_prop_ro("quantized", [](const AnalysisReport& r) { return r.quantized; })
        .def_ro("corr_h", &AnalysisReport::corr_h)
        .def_ro("corr_v", &AnalysisReport::corr_v)
        .def_ro("corr_d", &AnalysisReport::corr_d)
        .def_prop_ro("digit_planes", [](const AnalysisReport& r) { return r.digit_planes; })
        .def_prop_ro("precision_estimates", [](const AnalysisReport& r) { return r.precision_estimates; })
        .def_prop_ro("predictors", [](const AnalysisReport& r) { return r.predictors; })
        .def_ro("chosen_predictor_id", &AnalysisReport::chosen_predictor_id, "Frozen PredictorId of the quadtree winner.")
        .def_prop_ro("chosen_predictor_name", [](const AnalysisReport& r) { return r.chosen_predictor_name(); })
        .def_ro("chosen_usage_pct", &AnalysisReport::chosen_usage_pct)
        .def_ro("second_order_usage_pct", &AnalysisReport::second_order_usage_pct)
        .def_prop_ro(
            "residual_predictor_blocks",
            [](const AnalysisReport& r) {
                // Copied into a vector because that is a type this file includes a nanobind caster
                // for. Python gets a list indexed by residual predictor id: element 3 is the
                // number of blocks won by Left.
                return std::vector<uint64_t>(r.residual_predictor_blocks.begin(), r.residual_predictor_blocks.end());
            },
            "Blocks won by each residual predictor (0=None, 1=Average, 2=Median, 3=Left, 4=Gradient, 5=Gap, "
            "6=LeastSquares).")
        .def_ro("residual_pool_savings_bits", &AnalysisReport::residual_pool_savings_bits)
        .def_ro("second_order_savings_bpp", &AnalysisReport::second_order_savings_bpp)
        .def_ro("leaves_512", &AnalysisReport::leaves_512)
        .def_ro("leaves_256", &AnalysisReport::leaves_256)
        .def_ro("leaves_128", &AnalysisReport::leaves_128)
        .def_ro("leaves_64", &AnalysisReport::leaves_64)
        .def_ro("total_blocks", &AnalysisReport::total_blocks)
        .def_prop_ro("budget", [](const AnalysisReport& r) { return r.budget; })
        .def_ro("estimated_file_bytes", &AnalysisReport::estimated_file_bytes)
        .def_ro("estimated_compression_ratio", &AnalysisReport::estimated_compression_ratio)
        .def_ro("wavelet_evaluated", &AnalysisReport::wavelet_evaluated)
        .def_ro("predictor_estimate_bpp", &AnalysisReport::predictor_estimate_bpp)
        .def_ro("wavelet_estimate_bpp", &AnalysisReport::wavelet_estimate_bpp)
        .def_ro("wavelet_recommended", &AnalysisReport::wavelet_recommended)
        .def_ro("compact_bpp", &AnalysisReport::compact_bpp)
        .def_ro("compact_recommended", &AnalysisReport::compact_recommended);
    // The nested records and lists are left out, since printing them would bury the main figures.
    // chosen_predictor_name is a method in C++, but here it is looked up as a JSON key like the
    // other names, so the record's JSON has to contain it.
    add_dict_and_repr(analysis_report_class, "AnalysisReport", {"width", "height", "precision", "chosen_predictor_name", "estimated_file_bytes", "estimated_compression_ratio"});
}

}  // namespace ryk::python
