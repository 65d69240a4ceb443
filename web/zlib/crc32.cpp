// CRC-32 by slicing eight bytes at a time: the block checks of a decode run
// over every coded byte, so a byte-at-a-time loop would show in the decode
// time. The tables are constants built at compile time.
#include <array>
#include <cstdint>

#include "zlib.h"

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
        for (std::size_t s = 1; s < 8; ++s) t[s][n] = (t[s - 1][n] >> 8) ^ t[0][t[s - 1][n] & 0xFF];
    return t;
}

constexpr Tables kTables = make_tables();
static_assert(kTables[0][1] == 0x77073096u);

uint32_t load_le32(const Bytef* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

extern "C" uLong crc32_z(uLong crc_in, const Bytef* buf, z_size_t len) {
    if (buf == nullptr) return 0;  // zlib's way of asking for the initial value
    uint32_t crc = ~static_cast<uint32_t>(crc_in);
    const Tables& t = kTables;
    for (; len >= 8; buf += 8, len -= 8) {
        const uint32_t lo = crc ^ load_le32(buf), hi = load_le32(buf + 4);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; len > 0; ++buf, --len) crc = (crc >> 8) ^ t[0][(crc ^ *buf) & 0xFF];
    return ~crc;
}
