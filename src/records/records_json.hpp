// The library's result records as JSON objects: the attribute names of the
// Python classes, with names beside ids ("pipeline": "predictor"), the NoData
// value as a number, "nan" ("inf", "-inf") or null (none), byte counts as
// integers and other non-finite numbers as null. The ryk program prints them
// for --json and the Python classes' to_dict() returns them.
#pragma once

#include <nlohmann/json.hpp>

#include "analyzer/analyzer.hpp"
#include "ryk/api.hpp"

namespace ryk::records {

using Json = nlohmann::ordered_json;

Json to_json(const GeoTransform& t);
Json to_json(const api::EncodeResult& r);
Json to_json(const api::DecodeResult& r);
Json to_json(const api::FileInfo& r);
Json to_json(const api::VerifyResult& r);
Json to_json(const api::BlockSummary& r);
Json to_json(const analyzer::DigitPlaneEntropy& r);
Json to_json(const analyzer::PrecisionEstimate& r);
Json to_json(const analyzer::PredictorPerformance& r);
Json to_json(const analyzer::EntropyBudget& r);
Json to_json(const analyzer::RawElevationStats& r);
Json to_json(const analyzer::QuantizedStats& r);
Json to_json(const analyzer::AnalysisReport& r);

/// "Gradient", "Left", ... for a predictor id; "?" past the last.
const char* predictor_name(uint32_t id) noexcept;

/// JSON text (indented by 2) with bytes that are not UTF-8 (a WKT can hold
/// any) replaced by U+FFFD.
std::string dump(const Json& j);

}  // namespace ryk::records
