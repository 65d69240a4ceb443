/*
 * Turns the program's result, header and analysis structs into JSON values, and JSON values into
 * text. Each to_json overload reads its struct, changes nothing, and builds an object with a fixed
 * set of keys, so an unusable value shows up as null or a name instead of a missing key. Larger
 * records nest smaller ones by calling their overloads: the analysis report pulls in its
 * statistics, planes, estimates, predictors and budget, and file information pulls in the
 * transform. Text is produced only in dump, which the caller applies to the finished value.
 */
#include "records_json.hpp"

#include <cmath>
#include <string>

#include "ryk/models.hpp"

namespace ryk::records {
namespace {

// JSON has no NaN or infinity: such a number becomes null.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// An estimate of bytes, as the whole number it stands for.
Json byte_count(double v) { return std::isfinite(v) ? Json(static_cast<int64_t>(std::llround(v))) : Json(nullptr); }

// A NoData value: the number, or its name when JSON cannot hold it.
Json nodata(double v) {
    // NaN has to be tested by isnan, since it compares false with everything, itself included. The
    // literal converts to a JSON string, so a reader must accept either a number or a string here.
    if (std::isnan(v)) return "nan";
    // Only the sign is left to tell apart: positive infinity gives "inf" and negative infinity
    // "-inf".
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return v;
}

}  // namespace

// The position in the table is the id, so the order must match PredictorId and the spelling must
// match each display_name(). Id 5 gives "Least Squares"; 6 and above give "?". The strings are
// static, so the pointer stays valid for the caller.
const char* predictor_name(uint32_t id) noexcept {
    static constexpr const char* kNames[] = {"Gradient", "Left", "JPEG-LS", "Polynomial", "GAP (CALIC)",
                                             "Least Squares"};
    // The bound is written out, so it must grow together with kNames; if it were larger than the
    // table, the lookup would read past its end.
    return id < 6 ? kNames[id] : "?";
}

// Indents by two spaces and leaves non-ASCII text as UTF-8. The replace handler puts U+FFFD in
// place of invalid bytes; the default handler would throw on them, and one bad string would lose
// the whole document.
std::string dump(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

Json to_json(const GeoTransform& t) {
    // The list becomes an object because each element is a pair that starts with a string. An
    // element of another shape would turn the whole value into an array.
    return {{"origin_x", t.origin_x},       {"pixel_width", t.pixel_width}, {"rotation_x", t.rotation_x},
            {"origin_y", t.origin_y},       {"rotation_y", t.rotation_y},   {"pixel_height", t.pixel_height}};
}

Json to_json(const api::EncodeResult& r) {
    // Starting from an explicit array makes an empty list print as [], where a default-constructed
    // Json would print null.
    Json counts = Json::array();
    for (const auto& [id, n] : r.predictor_counts)
        counts.push_back({{"id", id}, {"name", predictor_name(id)}, {"blocks", n}});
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

Json to_json(const api::DecodeResult& r) {
    return {{"blocks_decoded", r.blocks_decoded}, {"width", r.width}, {"height", r.height}};
}

namespace {

// [[width, height], ...] of the overview levels, finest first.
Json overview_sizes(const api::FileInfo& r) {
    // An array from the start, so a file without overviews gives [] and not null.
    Json sizes = Json::array();
    // Both elements are numbers, so the braces make a two-element array: a 512 by 256 level is
    // added as [512, 256].
    for (const auto& [w, h] : r.overviews) sizes.push_back({w, h});
    return sizes;
}

}  // namespace

Json to_json(const api::FileInfo& r) {
    const auto& h = r.header;
    // Two entries are decoded from flags, which is also written raw. The quadtree bit is a disable
    // bit, so a clear bit reads as true. The NoData value counts only when its own bit is set:
    // null means the file has none, while a NaN marker appears as "nan", so the two stay distinct.
    return {{"width", h.width},
            {"height", h.height},
            {"precision", number(h.precision)},
            {"pipeline_id", h.pipeline_id},
            {"pipeline", pipeline_name(h.pipeline_id)},
            {"context_model", h.context_model},
            {"context", context_model_name(h.context_model)},
            {"flags", h.flags},
            {"quadtree", (h.flags & container::kFlagQuadtreeDisabled) == 0},
            {"nodata_value", (h.flags & container::kFlagHasNodata) ? nodata(h.nodata_value) : Json(nullptr)},
            {"wkt_projection", h.wkt_projection},
            {"transform", to_json(h.transform)},
            {"index_offset", h.index_offset},
            {"block_count", r.block_count},
            {"total_payload_bytes", r.total_payload_bytes},
            {"overviews", overview_sizes(r)}};
}

// Position, size and offset come from the block's entry, while coding comes from the summary
// itself.
Json to_json(const api::BlockSummary& b) {
    const auto& e = b.entry;
    return {{"x", e.x},           {"y", e.y},       {"width", e.width}, {"height", e.height},
            {"offset", e.offset}, {"size", e.size}, {"coding", b.coding}};
}

Json to_json(const api::VerifyResult& r) {
    return {{"passed", r.passed},
            {"message", r.message},
            {"blocks_checked", r.blocks_checked},
            {"pixels_checked", r.pixels_checked},
            {"mismatched_pixels", r.mismatched_pixels},
            {"max_error", number(r.max_error)}};
}

Json to_json(const analyzer::DigitPlaneEntropy& p) { return {{"place", p.place}, {"bpp", number(p.bpp)}}; }

// The byte estimate is rounded to a whole number, halves away from zero: 1234.5 is written as
// 1235.
Json to_json(const analyzer::PrecisionEstimate& e) {
    return {{"precision", number(e.precision)},
            {"bpp", number(e.bpp)},
            {"estimated_file_bytes", byte_count(e.estimated_file_bytes)}};
}

Json to_json(const analyzer::PredictorPerformance& p) {
    // The name is tested first because a JSON string cannot be built from a null pointer; a
    // missing name becomes null.
    return {{"id", p.id},
            {"name", p.name ? Json(p.name) : Json(nullptr)},
            {"selection_bpp", number(p.selection_bpp)},
            {"shannon_bpp", number(p.shannon_bpp)},
            {"usage_blocks", p.usage_blocks},
            {"avg_abs_residual", number(p.avg_abs_residual)}};
}

// The total is copied from the struct, not summed here, so it agrees with the parts only as far as
// the analysis made it so.
Json to_json(const analyzer::EntropyBudget& b) {
    return {{"magnitude_class_bpp", number(b.magnitude_class_bpp)},
            {"zero_run_bpp", number(b.zero_run_bpp)},
            {"remainder_bpp", number(b.remainder_bpp)},
            {"params_bpp", number(b.params_bpp)},
            {"overhead_bpp", number(b.overhead_bpp)},
            {"total_bpp", number(b.total_bpp)}};
}

Json to_json(const analyzer::RawElevationStats& s) {
    return {{"min_val", number(s.min_val)},
            {"max_val", number(s.max_val)},
            {"mean", number(s.mean)},
            {"stddev", number(s.stddev)},
            {"valid_pixels", s.valid_pixels},
            {"nonfinite_nodata", s.nonfinite_nodata},
            {"exact_precision", number(s.exact_precision)}};
}

Json to_json(const analyzer::QuantizedStats& s) {
    return {{"min_val", number(s.min_val)},
            {"max_val", number(s.max_val)},
            {"mean", number(s.mean)},
            {"stddev", number(s.stddev)}};
}

// The three lists are converted element by element first, keeping the report's order, and then
// placed in the object under their keys.
Json to_json(const analyzer::AnalysisReport& r) {
    Json planes = Json::array();
    for (const auto& p : r.digit_planes) planes.push_back(to_json(p));
    Json estimates = Json::array();
    for (const auto& e : r.precision_estimates) estimates.push_back(to_json(e));
    Json predictors = Json::array();
    for (const auto& p : r.predictors) predictors.push_back(to_json(p));
    return {{"source", r.source},
            {"width", r.width},
            {"height", r.height},
            {"sample_count", r.sample_count},
            {"nodata_pixels", r.nodata_pixels},
            {"precision", number(r.precision)},
            {"raw", to_json(r.raw)},
            {"quantized", to_json(r.quantized)},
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
            {"budget", to_json(r.budget)},
            {"estimated_file_bytes", byte_count(r.estimated_file_bytes)},
            {"estimated_compression_ratio", number(r.estimated_compression_ratio)},
            {"wavelet_evaluated", r.wavelet_evaluated},
            {"predictor_estimate_bpp", number(r.predictor_estimate_bpp)},
            {"wavelet_estimate_bpp", number(r.wavelet_estimate_bpp)},
            {"wavelet_recommended", r.wavelet_recommended},
            {"compact_bpp", number(r.compact_bpp)},
            {"compact_recommended", r.compact_recommended}};
}

}  // namespace ryk::records
