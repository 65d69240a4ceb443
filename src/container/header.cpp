/*
 * Writes and reads the file header and the entries of the block index as little-endian fields in a
 * fixed order. Each write and its read must list the same fields in the same order, since nothing
 * in the bytes identifies them. The header varies in length through its WKT text and an optional
 * NoData value, which the size computation has to follow. Its checksum is taken over the very
 * bytes that writing produces.
 */
#include <algorithm>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>

#include "container/byte_io.hpp"
#include "ryk/container.hpp"

namespace ryk::container {

using detail::get_le;
using detail::put_le;

// One call can cover a whole run of get_le() calls: a stream that has failed stays failed, and
// later reads leave their fields as they were.
void check_read(std::istream& in, const char* what) {
    if (in.fail() || in.bad()) throw std::runtime_error(std::string("Corrupt RYK: failed to read ") + what);
}

uint64_t RykHeader::disk_size() const {
    // 85 counts the fixed fields, including the WKT length, so it must change along with write().
    // The cast matches the 32-bit length stored there.
    return 85 + static_cast<uint32_t>(wkt_projection.size()) + ((flags & kFlagHasNodata) ? 8 : 0);
}

uint64_t RykHeader::checksum_size() const { return context_model == 2 ? 4 : 0; }

// Serializes the header again, so every field, index_offset among them, must have its final value
// before this is called.
uint32_t RykHeader::checksum() const {
    std::ostringstream bytes(std::ios::binary);
    write(bytes);
    const std::string s = std::move(bytes).str();
    return compute_crc32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

void RykHeader::write(std::ostream& out) const {
    out.write(reinterpret_cast<const char*>(magic.data()), 4);
    put_le(out, flags);
    put_le(out, pipeline_id);
    put_le(out, transform.origin_x);
    put_le(out, transform.pixel_width);
    put_le(out, transform.rotation_x);
    put_le(out, transform.origin_y);
    put_le(out, transform.rotation_y);
    put_le(out, transform.pixel_height);
    // Only the low 32 bits of the length are stored; that many WKT bytes follow.
    const auto wkt_len = static_cast<uint32_t>(wkt_projection.size());
    put_le(out, wkt_len);
    if (wkt_len > 0) out.write(wkt_projection.data(), wkt_len);
    put_le(out, width);
    put_le(out, height);
    put_le(out, precision);
    put_le(out, context_model);
    put_le(out, index_offset);
    // Present only with the flag; disk_size() and read() test the same bit.
    if (flags & kFlagHasNodata) put_le(out, nodata_value);
}

void RykHeader::read(std::istream& in) {
    in.read(reinterpret_cast<char*>(magic.data()), 4);
    check_read(in, "magic");
    if (magic != std::array<uint8_t, 4>{0x52, 0x59, 0x4B, 0x00}) throw std::runtime_error("Invalid RYK magic signature");

    get_le(in, flags);
    get_le(in, pipeline_id);
    get_le(in, transform.origin_x);
    get_le(in, transform.pixel_width);
    get_le(in, transform.rotation_x);
    get_le(in, transform.origin_y);
    get_le(in, transform.rotation_y);
    get_le(in, transform.pixel_height);
    uint32_t wkt_len = 0;
    get_le(in, wkt_len);

    // The WKT length comes from the file unchecked: read it in bounded chunks so
    // that a length beyond the end of the file fails the "header" check below
    // without ever allocating what the file merely claims.
    wkt_projection.clear();
    constexpr uint32_t kChunk = 1u << 16;
    // A length of 100000 is read as 65536 and then 34464 bytes. After a short read good() is false
    // and the loop ends, at most one chunk beyond the data that arrived.
    for (uint32_t done = 0; done < wkt_len && in.good();) {
        const uint32_t n = std::min(kChunk, wkt_len - done);
        const std::size_t old = wkt_projection.size();
        wkt_projection.resize(old + n);
        in.read(wkt_projection.data() + old, n);
        done += n;
    }

    get_le(in, width);
    get_le(in, height);
    get_le(in, precision);
    get_le(in, context_model);
    // A header cut short inside this field is a short header, not an unknown model.
    check_read(in, "header");
    if (context_model > 2)
        throw std::runtime_error("Corrupt RYK: invalid context model " + std::to_string(context_model));
    get_le(in, index_offset);
    check_read(in, "header");

    // The flags were read at the start of the header, so they already tell whether this last field
    // exists.
    if (flags & kFlagHasNodata) {
        get_le(in, nodata_value);
        check_read(in, "nodata value");
    }
}

void BlockIndexEntry::write(std::ostream& out) const {
    put_le(out, x);
    put_le(out, y);
    put_le(out, width);
    put_le(out, height);
    put_le(out, offset);
    put_le(out, size);
    put_le(out, crc32);
}

void BlockIndexEntry::read(std::istream& in) {
    get_le(in, x);
    get_le(in, y);
    get_le(in, width);
    get_le(in, height);
    get_le(in, offset);
    get_le(in, size);
    get_le(in, crc32);
    if (in.fail() || in.bad()) throw std::runtime_error("Corrupt RYK: failed to read block index entry");
}

}  // namespace ryk::container
