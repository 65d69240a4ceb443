/*
 * Checks a region and its output grid, then decodes the region with the model named in the file's
 * header. The checks run from the cheapest argument tests to the header's precision, so a refused
 * call leaves the output untouched. The chosen model supplies only the superblock decoders; the
 * walk over superblocks and the worker threads are shared by both models.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "api/blocks.hpp"
#include "compact/compact.hpp"
#include "core/errors.hpp"
#include "core/region_decoder.hpp"
#include "ryk/models.hpp"

namespace ryk::api::detail {

uint32_t decode_blocks(container::RykReader& reader, terrain::IntGrid& out, int x, int y, int width, int height,
                       unsigned threads, ProgressCallback const& progress, core::PieceCallback const& piece) {
    if (x < 0 || y < 0 || width < 0 || height < 0)
        throw std::invalid_argument("region origin and size must not be negative");
    // The sums are taken in 64 bits because int would overflow: x = 2147483647 with width = 1
    // gives 2147483648, which is refused.
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (int64_t{x} + width > kMax || int64_t{y} + height > kMax)
        throw std::invalid_argument("region must end at or before pixel 2147483647 (x + width, y + height)");
    // Also 64-bit: 65536 x 65536 is 4294967296, which would wrap to 0 in 32 bits and match an
    // empty grid.
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    if (out.width != static_cast<uint32_t>(width) || out.height != static_cast<uint32_t>(height) ||
        out.values.size() != pixels || out.nodata_mask.size() != pixels)
        throw std::invalid_argument("output grid must hold width x height values and mask bytes");

    // Every model rebuilds values as q x precision: a header whose precision
    // is no step is refused here, before either model looks at the blocks.
    if (!std::isfinite(reader.header.precision) || !(reader.header.precision > 0.0))
        core::throw_corrupt("precision must be a finite number greater than 0");
    // Any context_model other than compact goes to the coding decoders, which take the reader and
    // so can tell the remaining models apart.
    const core::SuperblockDecoders decoders =
        reader.header.context_model == static_cast<uint16_t>(ContextModel::compact)
            ? compact::superblock_decoders(reader)
            : coding::superblock_decoders(reader);
    // The casts keep their values only because negatives were refused above.
    const core::Region region{static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(width),
                              static_cast<uint32_t>(height)};
    return core::decode_region(reader, out, region, threads, decoders, progress, piece);
}

}  // namespace ryk::api::detail
