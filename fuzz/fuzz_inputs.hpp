// How the fuzz targets read their settings from the first input bytes, and
// how a single coded block is wrapped into a one-block container. Shared by
// the targets and the corpus generator, so that seeds and targets agree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>

#include "container/byte_io.hpp"
#include "ryk/container.hpp"

namespace ryk::fuzz {

/// Precisions a block target can pick: whole, fractional (quotient and
/// remainder planes), coarse, and one too small for a 32-bit scale.
inline constexpr std::array<double, 8> kPrecisions{1.0, 0.5, 0.1, 0.25, 0.01, 2.0, 0.001, 1e-12};

/// Block target settings: 5 bytes, then the block's payload.
/// byte 0: bit 0 wavelet pipeline, bit 1 extended context model, bit 2 NoData
/// flag in the header, bits 3-5 precision index, bit 6 compact context model
/// (overrides bit 1); bytes 1-2 and 3-4: block width - 1 and height - 1,
/// little-endian, modulo 512.
struct BlockSettings {
    static constexpr std::size_t kBytes = 5;
    uint8_t pipeline_id = 0;
    uint16_t context_model = 0;
    bool has_nodata = false;
    double precision = 1.0;
    uint32_t width = 1;
    uint32_t height = 1;

    static BlockSettings parse(const uint8_t* data) {
        BlockSettings s;
        s.pipeline_id = data[0] & 1u;
        s.context_model = (data[0] >> 6) & 1u ? 2 : (data[0] >> 1) & 1u;
        s.has_nodata = (data[0] >> 2) & 1u;
        s.precision = kPrecisions[(data[0] >> 3) & 7u];
        s.width = ((data[1] | uint32_t{data[2]} << 8) % 512) + 1;
        s.height = ((data[3] | uint32_t{data[4]} << 8) % 512) + 1;
        return s;
    }

    std::array<uint8_t, kBytes> bytes(std::size_t precision_index) const {
        const uint32_t w = width - 1, h = height - 1;
        const uint32_t model_bits = context_model == 2 ? 0x40u : (context_model & 1u) << 1;
        return {static_cast<uint8_t>(pipeline_id | model_bits | (has_nodata ? 4 : 0) | precision_index << 3),
                static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(h),
                static_cast<uint8_t>(h >> 8)};
    }
};

/// Stream target settings: 3 bytes, then the arithmetic code.
/// byte 0: bit 0 extended context model, bit 1 second (remainder) plane;
/// bytes 1 and 2: width and height, 0 to 255.
struct StreamSettings {
    static constexpr std::size_t kBytes = 3;
    int32_t context_model = 0;
    bool fractional = false;
    uint32_t width = 0;
    uint32_t height = 0;

    static StreamSettings parse(const uint8_t* data) {
        StreamSettings s;
        s.context_model = data[0] & 1u;
        s.fractional = (data[0] >> 1) & 1u;
        s.width = data[1];
        s.height = data[2];
        return s;
    }
};

/// A whole file holding one width x height grid coded as the single block
/// `payload` at (0, 0), with a correct CRC (and header checksum for the
/// compact model), so the decoder gets past the reader.
inline std::string one_block_file(BlockSettings const& s, std::span<const uint8_t> payload) {
    container::RykHeader header;
    header.pipeline_id = s.pipeline_id;
    header.context_model = s.context_model;
    header.precision = s.precision;
    header.width = s.width;
    header.height = s.height;
    if (s.has_nodata) {
        header.flags = container::kFlagHasNodata;
        header.nodata_value = -9999.0;
    }
    const uint64_t header_bytes = header.disk_size() + header.checksum_size();
    header.index_offset = header_bytes + payload.size();
    container::BlockIndexEntry entry{0, 0, s.width, s.height, header_bytes, payload.size(),
                                     container::compute_crc32(payload)};
    std::ostringstream out(std::ios::binary);
    header.write(out);
    if (header.checksum_size() != 0) container::detail::put_le(out, header.checksum());
    out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    container::detail::put_le(out, uint32_t{1});
    entry.write(out);
    return std::move(out).str();
}

}  // namespace ryk::fuzz
