// The compact encoder of one block in a given format, beside the public
// encode_superblock (which checks the grid and chooses the format). The trainer
// of the initial probabilities (tools/priors) reads the final statistics.
#pragma once

#include <cstdint>
#include <vector>

#include "compact/pixel_model.hpp"
#include "ryk/terrain.hpp"

namespace ryk::compact {

/// Codes the superblock (already checked) as a block of the numbered format
/// `format` (below 22), appended to `out`; copies the adaptive probabilities
/// as they are after the last pixel to `final_state` when given. A strided
/// format throws std::invalid_argument when the valid values lie on no
/// stride of 2 or more.
void encode_block(terrain::IntGrid const& superblock, uint8_t format, std::vector<uint8_t>& out,
                  Probabilities* final_state = nullptr);

}  // namespace ryk::compact
