// One coded block under random header settings (pipeline, context model,
// precision, block size from the first bytes), wrapped into a one-block
// container with a valid CRC so that every byte reaches the block decoder.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>

#include "api/blocks.hpp"
#include "fuzz_inputs.hpp"
#include "coding/coding.hpp"
#include "ryk/container.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using ryk::fuzz::BlockSettings;
    if (size < BlockSettings::kBytes) return 0;
    const BlockSettings settings = BlockSettings::parse(data);
    const std::span<const uint8_t> payload(data + BlockSettings::kBytes, size - BlockSettings::kBytes);
    auto reader = ryk::container::RykReader::from_bytes(ryk::fuzz::one_block_file(settings, payload));

    ryk::terrain::IntGrid grid;
    grid.width = settings.width;
    grid.height = settings.height;
    grid.values.assign(std::size_t{settings.width} * settings.height, 0);
    grid.nodata_mask.assign(grid.values.size(), 0);
    try {
        const uint32_t blocks = ryk::api::detail::decode_blocks(*reader, grid, 0, 0, static_cast<int>(settings.width),
                                                                static_cast<int>(settings.height), 1);
        if (blocks != 1) __builtin_trap();
        for (uint8_t m : grid.nodata_mask)
            if (m > 1) __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
