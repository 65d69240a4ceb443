// The library's result records as JSON objects whose keys are the Python
// attribute names.
#pragma once

#include <nlohmann/json.hpp>

#include "ryk/analyzer.hpp"
#include "ryk/api.hpp"

namespace ryk::cli {

nlohmann::ordered_json to_json(const api::EncodeResult& r);
nlohmann::ordered_json to_json(const api::DecodeResult& r);
nlohmann::ordered_json to_json(const api::FileInfo& r);
nlohmann::ordered_json to_json(const api::VerifyResult& r);
nlohmann::ordered_json to_json(const analyzer::AnalysisReport& r);

}  // namespace ryk::cli
