// The coding models and pipelines a file can hold, and their names. Every
// door (the CLI, Python, JSON records, the GDAL driver, Zarr and Dask) takes
// its names and its default from here; the file header stores the numbers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ryk {

/// The context model of a file (header field `context_model`).
enum class ContextModel : uint16_t {
    simple = 0,    ///< the specified coder's plain contexts
    extended = 1,  ///< the specified coder with neighbour-magnitude contexts
    compact = 2,   ///< one adaptive or static block per superblock (predictor pipeline only)
};

/// The transform a file's values went through (header field `pipeline_id`).
enum class Pipeline : uint8_t {
    predictor = 0,  ///< spatial prediction of each pixel
    wavelet = 1,    ///< a reversible integer wavelet (precision >= 1)
};

/// How the compact model's encoder weighs decoding speed against size where
/// both of its block kinds could code a superblock: kBalanced keeps the
/// static-codes block (several times as fast to decode) unless the adaptive
/// block is more than about 6 % smaller; kSmall keeps the smaller of the two;
/// kFast always keeps the static-codes block.
enum class CompactTune : uint8_t { kBalanced = 0, kSmall = 1, kFast = 2 };

/// The tunes' names, in order: "balanced", "small", "fast".
inline constexpr std::array<std::string_view, 3> kTuneNames{"balanced", "small", "fast"};

/// The names, in id order: "simple", "extended", "compact".
inline constexpr std::array<std::string_view, 3> kContextModelNames{"simple", "extended", "compact"};
/// The names, in id order: "predictor", "wavelet".
inline constexpr std::array<std::string_view, 2> kPipelineNames{"predictor", "wavelet"};

/// The model's name; for an id no model has, its decimal number.
std::string context_model_name(uint16_t id);
/// The pipeline's name; for an id no pipeline has, its decimal number.
std::string pipeline_name(uint8_t id);

/// The model of that name (exact, or ignoring ASCII case when `ignore_case`);
/// nullopt for any other text.
std::optional<ContextModel> find_context_model(std::string_view name, bool ignore_case = false);
/// The pipeline of that name (exact, or ignoring ASCII case); nullopt otherwise.
std::optional<Pipeline> find_pipeline(std::string_view name, bool ignore_case = false);

/// The tune of that name (exact, or ignoring ASCII case); nullopt otherwise.
std::optional<CompactTune> find_tune(std::string_view name, bool ignore_case = false);

/// The model the doors that write files for users choose when none is asked
/// for: compact for the predictor pipeline (the smallest files), simple for
/// the wavelet pipeline (compact codes predictor residuals only). The
/// library's own EncodeOptions keep simple as their default.
constexpr ContextModel default_context_model(Pipeline pipeline) {
    return pipeline == Pipeline::wavelet ? ContextModel::simple : ContextModel::compact;
}

}  // namespace ryk
