/*
 * Routes a grid to one of two encoders by params.context_model: everything but compact goes to the
 * quadtree encoder with its parameters whole, while compact takes only the thread count and tune,
 * after the wavelet pipeline is refused.
 */
#include <stdexcept>

#include "api/blocks.hpp"
#include "compact/compact.hpp"
#include "ryk/models.hpp"

namespace ryk::api::detail {

core::EncodeStats encode_blocks(terrain::IntGrid const& grid, container::RykWriter& writer,
                                coding::CodingParameters const& params, ProgressCallback const& progress) {
    if (params.context_model != static_cast<int32_t>(ContextModel::compact))
        return coding::RykEncoder::encode(grid, writer, params, progress);
    if (params.pipeline_id == static_cast<int32_t>(Pipeline::wavelet))
        throw std::invalid_argument("context \"compact\" codes the predictor pipeline only, not the wavelet pipeline");
    return compact::encode(grid, writer, params.num_threads, params.compact_tune, progress);
}

}  // namespace ryk::api::detail
