/*
 * Translates ids to names and back through tables where a name's position is its id. An id past
 * the table's end becomes its decimal digits, while a name that matches nothing gives an empty
 * optional.
 */
#include <algorithm>
#include <cctype>

#include "ryk/models.hpp"

namespace ryk {
namespace {

bool same_name(std::string_view a, std::string_view b, bool ignore_case) {
    if (!ignore_case) return a == b;
    // The sizes are compared first because this form of std::equal reads b for as long as a lasts.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values other than EOF, which a plain char
               // can hold.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

template <typename Enum, std::size_t N>
std::optional<Enum> find_name(std::array<std::string_view, N> const& names, std::string_view name,
                              bool ignore_case) {
    // The index becomes the enum value, so a table's order must follow its enumerators.
    for (std::size_t i = 0; i < N; ++i)
        if (same_name(names[i], name, ignore_case)) return static_cast<Enum>(i);
    return std::nullopt;
}

}  // namespace

std::string context_model_name(uint16_t id) {
    return id < kContextModelNames.size() ? std::string(kContextModelNames[id]) : std::to_string(id);
}

std::string pipeline_name(uint8_t id) {
    return id < kPipelineNames.size() ? std::string(kPipelineNames[id]) : std::to_string(id);
}

std::optional<ContextModel> find_context_model(std::string_view name, bool ignore_case) {
    return find_name<ContextModel>(kContextModelNames, name, ignore_case);
}

std::optional<Pipeline> find_pipeline(std::string_view name, bool ignore_case) {
    return find_name<Pipeline>(kPipelineNames, name, ignore_case);
}

std::optional<CompactTune> find_tune(std::string_view name, bool ignore_case) {
    return find_name<CompactTune>(kTuneNames, name, ignore_case);
}

}  // namespace ryk
