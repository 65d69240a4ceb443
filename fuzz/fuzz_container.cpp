// A whole .ryk byte string: open it, read what `info` reports, check every
// block's CRC as `verify` does, and decode it into a grid. Any input must end
// in a result or a runtime_error / invalid_argument; anything else (another
// exception, a crash, a sanitizer report, a huge allocation) is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/blocks.hpp"
#include "coding/coding.hpp"
#include "ryk/container.hpp"

namespace {

// The harness allocates the output grid itself; beyond this it decodes a
// bounded region instead of the whole grid.
constexpr uint64_t kMaxGridPixels = uint64_t{1} << 22;
constexpr uint32_t kRegionSide = 600;  // crosses a superblock boundary

void decode_region(ryk::container::RykReader& reader, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    ryk::terrain::IntGrid grid;
    grid.width = w;
    grid.height = h;
    grid.values.assign(std::size_t{w} * h, 0);
    grid.nodata_mask.assign(std::size_t{w} * h, 0);
    try {
        ryk::api::detail::decode_blocks(reader, grid, static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                                        static_cast<int>(h), 1);
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::unique_ptr<ryk::container::RykReader> reader;
    try {
        reader = ryk::container::RykReader::from_bytes(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::runtime_error&) {
        return 0;
    }

    // What info reports: the index lies inside the file.
    uint64_t payload = 0;
    for (auto const& e : reader->entries) payload += e.size;
    if (reader->entries.size() * ryk::container::kIndexEntryBytes > reader->file_size()) __builtin_trap();
    (void)payload;

    // What verify does by checksums.
    std::vector<uint8_t> bytes;
    for (auto const& e : reader->entries) {
        try {
            reader->read_block(e, bytes);
            if (bytes.size() != e.size) __builtin_trap();
        } catch (const std::runtime_error&) {
        }
    }

    const uint32_t w = reader->header.width, h = reader->header.height;
    if (w == 0 || h == 0) return 0;
    if (uint64_t{w} * h <= kMaxGridPixels && w <= 0x7FFFFFFFu && h <= 0x7FFFFFFFu) {
        decode_region(*reader, 0, 0, w, h);
    } else {
        decode_region(*reader, 0, 0, std::min(w, kRegionSide), std::min(h, kRegionSide));
    }
    // A single pixel deep inside the grid (only its superblock is decoded).
    decode_region(*reader, std::min(w - 1, 0x7FFFFFFEu) / 2, std::min(h - 1, 0x7FFFFFFEu) / 2, 1, 1);
    return 0;
}
