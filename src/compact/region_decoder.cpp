// The compact model's superblock decoder for the region decoder (core/region_decoder.hpp).
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/region_decoder.hpp"
#include "compact/compact.hpp"
#include "ryk/container.hpp"

namespace ryk::compact {
namespace {

using core::throw_corrupt;


/// The compact model's decoder of superblocks: one block each, decoded down
/// to the region's last row.
class CompactDecoder final : public core::SuperblockDecoder {
public:
    explicit CompactDecoder(container::RykReader& reader) : reader_(reader) {}

    // Expects a superblock that overlaps the region, since the unsigned differences x1 - x0 and y1
    // - sy would wrap otherwise. Writes only the overlap into `out`, whose rows are region.width
    // wide.
    void decode(core::SuperblockBlocks const& blocks, core::Region const& region, terrain::IntGrid& out) override {
        const uint32_t sx = blocks.x, sy = blocks.y, sw = blocks.width, sh = blocks.height;
        if (blocks.ids.empty())
            throw_corrupt("no block for the superblock at " + std::to_string(sx) + ", " + std::to_string(sy));
        if (blocks.ids.size() > 1)
            throw_corrupt("two compact blocks for the superblock at " + std::to_string(sx) + ", " +
                          std::to_string(sy));
        reader_.read_block(reader_.entries[blocks.ids[0]], payload_);
        superblock_.width = sw;
        superblock_.height = sh;
        // The grid is reused from call to call, so rows below the last decoded one may still hold
        // an earlier superblock's values; the copy below stops before them.
        superblock_.values.resize(std::size_t{sw} * sh);
        superblock_.nodata_mask.resize(std::size_t{sw} * sh);
        // The part of the superblock inside the region; rows below it are
        // never decoded.
        const uint32_t x0 = std::max(sx, region.x), x1 = std::min(sx + sw, region.x + region.width);
        const uint32_t y0 = std::max(sy, region.y), y1 = std::min(sy + sh, region.y + region.height);
        // The row count starts at the superblock's top, not at y0, because each row is predicted
        // from the rows above it. With sy = 512, sh = 256 and region rows 600 to 699, y1 is 700:
        // 188 rows are decoded and rows 88 to 187 copied.
        decode_superblock(payload_.data(), payload_.size(), superblock_, y1 - sy);
        ++blocks_read_;
        for (uint32_t y = y0; y < y1; ++y) {
            const std::size_t src = std::size_t{y - sy} * sw + (x0 - sx);
            const std::size_t dst = std::size_t{y - region.y} * region.width + (x0 - region.x);
            std::copy_n(superblock_.values.data() + src, x1 - x0, out.values.data() + dst);
            std::copy_n(superblock_.nodata_mask.data() + src, x1 - x0, out.nodata_mask.data() + dst);
        }
    }

    uint32_t blocks_read() const override { return blocks_read_; }

private:
    // Held by reference, so the reader must outlive the decoder.
    container::RykReader& reader_;
    terrain::IntGrid superblock_;
    std::vector<uint8_t> payload_;
    uint32_t blocks_read_ = 0;
};

}  // namespace

core::SuperblockDecoders superblock_decoders(container::RykReader& reader) {
    container::RykHeader const& h = reader.header;
    // Every block of a compact file is one whole superblock of the grid.
    const uint32_t s = core::kSuperblockSize, gw = h.width, gh = h.height;
    for (std::size_t i = 0; i < reader.entries.size(); ++i) {
        const container::BlockIndexEntry& e = reader.entries[i];
        // The tests against gw and gh come before the subtractions, which therefore cannot wrap.
        // Blocks at the right and bottom edges are cut to the grid: with s = 256 and gw = 1000,
        // the block at x = 768 must be 232 wide.
        if (e.x % s != 0 || e.y % s != 0 || e.x >= gw || e.y >= gh || e.width != std::min(s, gw - e.x) ||
            e.height != std::min(s, gh - e.y))
            throw_corrupt("compact block " + std::to_string(i) + " is not a whole superblock of the grid");
    }
    // Each call makes a decoder with its own buffers, but all share the one captured reader.
    return [&reader]() -> std::unique_ptr<core::SuperblockDecoder> { return std::make_unique<CompactDecoder>(reader); };
}

}  // namespace ryk::compact
