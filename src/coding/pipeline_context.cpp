#include <cmath>

#include "coding/coding.hpp"

namespace ryk::coding {

PipelineContext PipelineContext::make(double precision, int32_t context_model, int32_t pipeline_id,
                                      bool disable_quadtree, uint32_t num_threads) {
    PipelineContext ctx;
    ctx.precision = precision;
    ctx.context_model = context_model;
    ctx.pipeline_id = pipeline_id;
    ctx.disable_quadtree = disable_quadtree;
    ctx.num_threads = num_threads;
    ctx.fractional_precision = precision < 1.0;
    if (ctx.fractional_precision) {
        // Halves round away from zero (0.4 -> 2.5 -> 3), then truncate to int32.
        // A precision so small (or so odd) that this does not fit has no
        // meaningful scale: 0 marks it, and the decoder rejects such a file.
        const double r = std::round(1.0 / precision);
        ctx.scale = (r >= -2147483648.0 && r <= 2147483647.0) ? static_cast<int32_t>(r) : 0;
    }
    return ctx;
}

}  // namespace ryk::coding
