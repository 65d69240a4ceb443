// The one region decoder: which superblocks a region meets, which entries of
// the block index lie in each, fetching them in one gathered read, and
// decoding them on worker threads with the model's superblock decoder.
#pragma once

#include <cstdint>
#include <limits>
#include <functional>
#include <memory>
#include <span>

#include "core/superblocks.hpp"
#include "ryk/container.hpp"
#include "ryk/terrain.hpp"

namespace ryk::core {

/// A region of the grid in pixels, as asked for: it may reach past the grid's
/// right and bottom edges; the output grid is width x height.
struct Region {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

/// One superblock the region meets, and the entries of the block index whose
/// upper-left pixel lies in it, in index order.
struct SuperblockBlocks {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::span<const uint32_t> ids;
};

/// A model's decoder of superblocks. Each worker thread owns one.
class SuperblockDecoder {
public:
    virtual ~SuperblockDecoder() = default;
    /// Decodes the superblock from its blocks and writes its pixels inside
    /// `region` into `out` (region-sized; the pixel (x, y) of the grid at
    /// (x - region.x, y - region.y)). Throws "Corrupt RYK: ..." when the
    /// blocks do not make the superblock.
    virtual void decode(SuperblockBlocks const& blocks, Region const& region, terrain::IntGrid& out) = 0;
    /// The blocks read so far.
    virtual uint32_t blocks_read() const = 0;
};

/// Makes one superblock decoder; called once per worker thread.
using SuperblockDecoders = std::function<std::unique_ptr<SuperblockDecoder>()>;

/// Throws std::runtime_error "Corrupt RYK: block index covers <n> pixels of a
/// <w> x <h> grid" unless the index's blocks cover exactly the header's width
/// x height pixels, and that is at most `max_pixels`: checked before anything
/// is allocated from the size a header merely claims (a valid file's blocks
/// cover each pixel exactly once).
void check_index_covers_grid(container::RykReader const& reader, uint64_t max_pixels = UINT64_MAX);

/// Decodes every superblock that meets `region` on `threads` workers (0 = one
/// per hardware thread) into `out` (width x height of the region, values and
/// mask; pixels outside the grid are left as they are). Index entries outside
/// the grid or the region's superblocks are never read; the others are
/// fetched in one gathered read first. Each superblock's pixels go to `piece`
/// (may be empty) from the worker that decoded them, then to `progress`.
/// Returns the blocks read. A worker's failure is rethrown as
/// std::runtime_error with its message.
uint32_t decode_region(container::RykReader& reader, terrain::IntGrid& out, Region const& region, unsigned threads,
                       SuperblockDecoders const& decoders, ProgressCallback const& progress,
                       PieceCallback const& piece);

}  // namespace ryk::core
