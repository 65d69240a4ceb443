#include <stdexcept>

#include "api/blocks.hpp"
#include "compact/compact.hpp"
#include "ryk/models.hpp"

namespace ryk::api::detail {

core::EncodeStats encode_blocks(terrain::IntGrid const& grid, container::RykWriter& writer,
                                coding::CodingParameters const& context, ProgressCallback const& progress) {
    if (context.context_model != static_cast<int32_t>(ContextModel::compact))
        return coding::RykEncoder::encode(grid, writer, context, progress);
    if (context.pipeline_id == static_cast<int32_t>(Pipeline::wavelet))
        throw std::invalid_argument("context \"compact\" codes the predictor pipeline only, not the wavelet pipeline");
    return compact::encode(grid, writer, context.num_threads, context.compact_tune, progress);
}

}  // namespace ryk::api::detail
