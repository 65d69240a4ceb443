#include <cmath>

#include "coding/coding.hpp"

namespace ryk::coding {

CodingParameters CodingParameters::make(double precision, int32_t context_model, int32_t pipeline_id,
                                      bool disable_quadtree, uint32_t num_threads) {
    CodingParameters params;
    params.precision = precision;
    params.context_model = context_model;
    params.pipeline_id = pipeline_id;
    params.disable_quadtree = disable_quadtree;
    params.num_threads = num_threads;
    params.fractional_precision = precision < 1.0;
    if (params.fractional_precision) {
        // Halves round away from zero (0.4 -> 2.5 -> 3), then truncate to int32.
        // A precision so small (or so odd) that this does not fit has no
        // meaningful scale: 0 marks it, and the decoder rejects such a file.
        const double r = std::round(1.0 / precision);
        params.scale = (r >= -2147483648.0 && r <= 2147483647.0) ? static_cast<int32_t>(r) : 0;
    }
    return params;
}

}  // namespace ryk::coding
