// The normal-equation sums of the Least Squares fit, visible to the tests:
// however they are computed, they must equal, bit for bit, nine double sums
// taken pixel by pixel over the block's interior in row-major order.
#pragma once

#include <cstdint>

#include "predictor/block_access.hpp"

namespace ryk::predictor {

/// sum W*W, N*N, NW*NW, W*N, W*NW, N*NW, cur*W, cur*N, cur*NW, in that order.
struct NormalSums {
    double s[9];
};

/// The sums over the interior of a block at least 2 x 2.
NormalSums normal_sums(const detail::BlockPixels<const uint32_t>& px);

}  // namespace ryk::predictor
