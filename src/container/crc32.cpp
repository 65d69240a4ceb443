#include <zlib.h>

#include "ryk/container.hpp"

namespace ryk::container {

// zlib's crc32 is the ISO-HDLC CRC-32 (reflected 0xEDB88320, initial and
// final XOR 0xFFFFFFFF) that the block index stores.
uint32_t compute_crc32(std::span<const uint8_t> bytes) {
    return static_cast<uint32_t>(crc32_z(0L, bytes.data(), bytes.size()));
}

}  // namespace ryk::container
