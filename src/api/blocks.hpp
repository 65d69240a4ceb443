// The one place a model is chosen: a grid coded into blocks with the model
// the options name, and a region decoded from blocks with the model the
// file's header names. Everything above (files, arrays, regions, the doors)
// goes through these two; the models below never call each other.
#pragma once

#include <cstdint>

#include "coding/coding.hpp"
#include "core/superblocks.hpp"
#include "ryk/container.hpp"
#include "ryk/progress.hpp"
#include "ryk/terrain.hpp"

namespace ryk::api::detail {

/// Codes `grid` into `writer` (open on a header whose context_model is
/// params.context_model; not finalized here) on params.num_threads
/// workers: the compact model one block per superblock, the simple and
/// extended models by the quadtree. Throws std::invalid_argument "context
/// \"compact\" codes the predictor pipeline only, not the wavelet pipeline";
/// a worker's failure arrives as one std::runtime_error.
core::EncodeStats encode_blocks(terrain::IntGrid const& grid, container::RykWriter& writer,
                                coding::CodingParameters const& params, ProgressCallback const& progress = {});

/// Decodes every superblock of the reader's file that meets the region (x, y,
/// width, height) on `threads` workers (0 = one per hardware thread) into
/// `out`, which must be width x height (values and mask; pixels outside the
/// grid are left as they are), with the model of the file's header. Returns
/// the blocks read. Throws std::invalid_argument "region origin and size must
/// not be negative", "region must end at or before pixel 2147483647 (x +
/// width, y + height)" or "output grid must hold width x height values and
/// mask bytes", std::runtime_error "Corrupt RYK: ..." for a corrupt file, and
/// passes the reader's errors on.
uint32_t decode_blocks(container::RykReader& reader, terrain::IntGrid& out, int x, int y, int width, int height,
                       unsigned threads, ProgressCallback const& progress = {},
                       core::PieceCallback const& piece = {});

}  // namespace ryk::api::detail
