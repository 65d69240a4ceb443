// Entropy coding and the superblock pipeline: per-run coding parameters,
// bit streams, adaptive frequency tables, the arithmetic coder, the context
// model and residual streams, superblock scheduling, encoder and decoder.
#pragma once

#include <cstdint>

namespace ryk::coding {

/// The per-run coding parameters every coding stage reads. Trivially copyable;
/// built once per run and never written afterwards.
struct PipelineContext {
    double precision = 1.0;
    int32_t context_model = 0;  ///< exactly 1 selects the extended context model
    int32_t pipeline_id = 0;    ///< 1 = wavelet pipeline, 0 = predictor pipeline
    bool disable_quadtree = false;
    uint32_t num_threads = 0;   ///< 0 = one worker per hardware thread
    bool fractional_precision = false;  ///< precision < 1: quotient and remainder planes
    int32_t scale = 1;          ///< round(1 / precision) when fractional, else 1; 0 when that overflows int32

    /// Fills the fields and derives `fractional_precision` and `scale`. The
    /// precision is not validated here (see ryk::api::validate_precision).
    static PipelineContext make(double precision, int32_t context_model, int32_t pipeline_id,
                                bool disable_quadtree, uint32_t num_threads);
};

}  // namespace ryk::coding
