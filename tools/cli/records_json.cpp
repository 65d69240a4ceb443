/*
 * Turns the library's result records into ordered JSON objects, one overload per record type. Each
 * overload only reads its record and returns a new value, so there is no shared state and no order
 * of calls to keep. Keys come out in the order they are written here, because ordered_json keeps
 * insertion order. Measurements that may be undefined go through number(), so a reader must accept
 * null for them and cannot tell NaN from infinity. Lists and maps are built first as separate
 * values, then placed in the returned object.
 */
#include "records_json.hpp"

#include <cmath>
#include <string>

namespace ryk::cli {

using json = nlohmann::ordered_json;

namespace {

// Internal to this file; the FileInfo overload calls it for its nested "transform" object, so it
// has to be declared before that one.
json to_json(const GeoTransform& t) {
    // A braced list becomes a JSON object only when every element is a pair that starts with a
    // string; one element of another shape would turn the whole result into an array.
    return {{"origin_x", t.origin_x},     {"origin_y", t.origin_y},     {"pixel_width", t.pixel_width},
            {"pixel_height", t.pixel_height}, {"rotation_x", t.rotation_x}, {"rotation_y", t.rotation_y}};
}

// JSON has no NaN or infinity: such a number becomes null.
json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

}  // namespace

json to_json(const api::EncodeResult& r) {
    // Made an object explicitly: a default json is null, so a result without counts would
    // otherwise print null instead of {}.
    json counts = json::object();
    // JSON keys are strings, so the numeric id is written in decimal: id 3 with 120 blocks becomes
    // "3": 120. The keys follow the iteration order of predictor_counts.
    for (const auto& [id, n] : r.predictor_counts) counts[std::to_string(id)] = n;
    return {{"width", r.width},
            {"height", r.height},
            {"total_blocks", r.total_blocks},
            {"predictor_counts", counts},
            {"output_bytes", r.output_bytes},
            {"nonfinite_nodata", r.nonfinite_nodata},
            {"time_load_ms", r.time_load_ms},
            {"time_quadtree_ms", r.time_quadtree_ms},
            {"time_entropy_ms", r.time_entropy_ms},
            {"time_io_ms", r.time_io_ms},
            {"time_total_ms", r.time_total_ms}};
}

json to_json(const api::DecodeResult& r) {
    return {{"blocks_decoded", r.blocks_decoded}, {"width", r.width}, {"height", r.height}};
}

json to_json(const api::FileInfo& r) {
    const auto& h = r.header;
    // nodata_value is null in two cases: the header's flag bit is clear, or the bit is set and the
    // value itself is not finite. The raw flags are written too, so a reader can tell these apart.
    return {{"width", h.width},
            {"height", h.height},
            {"precision", number(h.precision)},
            {"pipeline_id", h.pipeline_id},
            {"context_model", h.context_model},
            {"flags", h.flags},
            {"nodata_value", (h.flags & container::kFlagHasNodata) ? number(h.nodata_value) : json(nullptr)},
            {"wkt_projection", h.wkt_projection},
            {"transform", to_json(h.transform)},
            {"index_offset", h.index_offset},
            {"block_count", r.block_count},
            {"total_payload_bytes", r.total_payload_bytes}};
}

json to_json(const api::VerifyResult& r) {
    // A max_error that is not finite prints as null, so the outcome should be read from "passed".
    return {{"passed", r.passed},
            {"message", r.message},
            {"blocks_checked", r.blocks_checked},
            {"pixels_checked", r.pixels_checked},
            {"mismatched_pixels", r.mismatched_pixels},
            {"max_error", number(r.max_error)}};
}

json to_json(const analyzer::AnalysisReport& r) {
    // An explicit array, so that a report without digit planes gives [] and not null.
    json planes = json::array();
    // The two pairs form one object, appended as a single element: place 2 with bpp 1.5 adds
    // {"place": 2, "bpp": 1.5}.
    for (const auto& p : r.digit_planes) planes.push_back({{"place", p.place}, {"bpp", number(p.bpp)}});
    json estimates = json::array();
    for (const auto& e : r.precision_estimates)
        estimates.push_back({{"precision", number(e.precision)},
                             {"bpp", number(e.bpp)},
                             {"estimated_file_bytes", number(e.estimated_file_bytes)}});
    json predictors = json::array();
    // The name is tested first because a JSON string cannot be built from a null character
    // pointer; an unnamed predictor keeps its entry, with a null name.
    for (const auto& p : r.predictors)
        predictors.push_back({{"id", p.id},
                              {"name", p.name ? json(p.name) : json(nullptr)},
                              {"selection_bpp", number(p.selection_bpp)},
                              {"shannon_bpp", number(p.shannon_bpp)},
                              {"usage_blocks", p.usage_blocks},
                              {"avg_abs_residual", number(p.avg_abs_residual)}});
    const auto& b = r.budget;
    // The extra braces after "raw", "quantized" and "budget" make each value an object of its own.
    // A new floating-point field should go through number() like its neighbours, at the position
    // where its key is to print.
    return {{"width", r.width},
            {"height", r.height},
            {"sample_count", r.sample_count},
            {"nodata_pixels", r.nodata_pixels},
            {"precision", number(r.precision)},
            {"raw",
             {{"min_val", number(r.raw.min_val)},
              {"max_val", number(r.raw.max_val)},
              {"mean", number(r.raw.mean)},
              {"stddev", number(r.raw.stddev)},
              {"valid_pixels", r.raw.valid_pixels},
              {"nonfinite_nodata", r.raw.nonfinite_nodata},
              {"exact_precision", number(r.raw.exact_precision)}}},
            {"quantized",
             {{"min_val", number(r.quantized.min_val)},
              {"max_val", number(r.quantized.max_val)},
              {"mean", number(r.quantized.mean)},
              {"stddev", number(r.quantized.stddev)}}},
            {"corr_h", number(r.corr_h)},
            {"corr_v", number(r.corr_v)},
            {"corr_d", number(r.corr_d)},
            {"digit_planes", planes},
            {"precision_estimates", estimates},
            {"predictors", predictors},
            {"chosen_predictor_id", r.chosen_predictor_id},
            {"chosen_predictor_name", r.chosen_predictor_name()},
            {"chosen_usage_pct", number(r.chosen_usage_pct)},
            {"second_order_usage_pct", number(r.second_order_usage_pct)},
            {"residual_predictor_blocks", r.residual_predictor_blocks},
            {"residual_pool_savings_bits", number(r.residual_pool_savings_bits)},
            {"second_order_savings_bpp", number(r.second_order_savings_bpp)},
            {"leaves_512", r.leaves_512},
            {"leaves_256", r.leaves_256},
            {"leaves_128", r.leaves_128},
            {"leaves_64", r.leaves_64},
            {"total_blocks", r.total_blocks},
            {"budget",
             {{"magnitude_class_bpp", number(b.magnitude_class_bpp)},
              {"zero_run_bpp", number(b.zero_run_bpp)},
              {"remainder_bpp", number(b.remainder_bpp)},
              {"params_bpp", number(b.params_bpp)},
              {"overhead_bpp", number(b.overhead_bpp)},
              {"total_bpp", number(b.total_bpp)}}},
            {"estimated_file_bytes", number(r.estimated_file_bytes)},
            {"estimated_compression_ratio", number(r.estimated_compression_ratio)},
            {"wavelet_evaluated", r.wavelet_evaluated},
            {"predictor_estimate_bpp", number(r.predictor_estimate_bpp)},
            {"wavelet_estimate_bpp", number(r.wavelet_estimate_bpp)},
            {"wavelet_recommended", r.wavelet_recommended},
            {"compact_bpp", number(r.compact_bpp)},
            {"compact_recommended", r.compact_recommended}};
}

}  // namespace ryk::cli
