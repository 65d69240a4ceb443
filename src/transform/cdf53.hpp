// The reversible integer CDF 5/3 (LeGall 5/3) lifting wavelet of the wavelet
// pipeline.
#pragma once

#include <vector>

namespace ryk::transform {

/// Integer CDF 5/3 lifting with whole-sample symmetric extension. All sums
/// wrap in 32 bits and `>>` rounds toward minus infinity, so `inverse_*`
/// undoes `forward_*` exactly for every input, extreme values included.
///
/// Stateless: every operation is a pure function of its arguments and may run
/// concurrently on different vectors.
class CDF53Transform {
public:
    /// Transforms the signal data[start + k * stride], k < length, in place
    /// into its low-pass coefficients (ceil(length / 2) of them) followed by
    /// its high-pass coefficients. Does nothing for length < 2. `scratch` is
    /// grown to `length` entries when shorter; its contents do not matter.
    /// Throws std::invalid_argument when the signal does not lie inside data.
    static void forward_1d(std::vector<int>& data, unsigned start, unsigned stride, unsigned length,
                           std::vector<int>& scratch);
    /// Exact inverse of forward_1d with the same arguments.
    static void inverse_1d(std::vector<int>& data, unsigned start, unsigned stride, unsigned length,
                           std::vector<int>& scratch);

    /// Multi-level 2-D decomposition in place of a row-major width x height
    /// block: each level transforms the rows, then the columns, of the current
    /// low-low region, which then shrinks to ceil(w / 2) x ceil(h / 2). Stops
    /// after `levels` levels or once the region is 1 x 1. Throws
    /// std::invalid_argument when data holds fewer than width * height values.
    static void forward_2d(std::vector<int>& data, unsigned width, unsigned height, unsigned levels);
    /// Exact inverse of forward_2d with the same arguments.
    static void inverse_2d(std::vector<int>& data, unsigned width, unsigned height, unsigned levels);
};

}  // namespace ryk::transform
