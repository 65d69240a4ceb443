// The directory extension: what follows the block index in files that record
// value ranges or overview levels. Readers that predate it stop after the
// index, so such files still read as their base grid there. Layout (all
// little-endian): "RYKX", version u16 = 1, reserved u16 = 0, section count
// u32, the sections (tag 4 bytes, length u64, payload), then the CRC-32 of
// everything before it. docs/cloud-layout.md has the byte map.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "ryk/container.hpp"

namespace ryk::container {
namespace {

constexpr std::array<uint8_t, 4> kMagic{'R', 'Y', 'K', 'X'};
constexpr uint16_t kVersion = 1;
constexpr std::array<uint8_t, 4> kValuesTag{'V', 'R', 'N', 'G'};
constexpr std::array<uint8_t, 4> kOverviewsTag{'O', 'V', 'R', 'V'};
// Three four-byte fields per block: min, max and the valid count.
constexpr std::size_t kValuesBytes = 12;
constexpr uint32_t kMaxLevels = 32;

[[noreturn]] void corrupt(std::string const& what) {
    throw std::runtime_error("Corrupt RYK: directory extension " + what);
}

// Appends fields to a growing buffer, low byte first. The integer type is picked by the field's
// size with two bytes as the smallest case, so a one-byte field fails to compile in the bit_cast.
class Out {
public:
    template <typename T>
    void put(T value) {
        using U = std::conditional_t<sizeof(T) == 8, uint64_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint16_t>>;
        const U bits = std::bit_cast<U>(value);
        for (std::size_t i = 0; i < sizeof(T); ++i) bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    }
    void put(std::array<uint8_t, 4> const& tag) { bytes.insert(bytes.end(), tag.begin(), tag.end()); }
    // The field order here has to stay the same as in In::entry().
    void put(BlockIndexEntry const& e) {
        put(e.x), put(e.y), put(e.width), put(e.height), put(e.offset), put(e.size), put(e.crc32);
    }
    std::vector<uint8_t> bytes;
};

// Reads fields from a span; running past its end is a truncated extension.
class In {
public:
    explicit In(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    template <typename T>
    T get() {
        using U = std::conditional_t<sizeof(T) == 8, uint64_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint16_t>>;
        need(sizeof(T));
        U bits = 0;
        // A uint16_t is promoted to int by the shift, so the result is cast back to U before it is
        // merged.
        for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<U>(U{bytes_[at_ + i]} << (8 * i));
        at_ += sizeof(T);
        return std::bit_cast<T>(bits);
    }
    std::array<uint8_t, 4> tag() {
        need(4);
        std::array<uint8_t, 4> t{bytes_[at_], bytes_[at_ + 1], bytes_[at_ + 2], bytes_[at_ + 3]};
        at_ += 4;
        return t;
    }
    BlockIndexEntry entry() {
        BlockIndexEntry e;
        e.x = get<uint32_t>(), e.y = get<uint32_t>(), e.width = get<uint32_t>(), e.height = get<uint32_t>();
        e.offset = get<uint64_t>(), e.size = get<uint64_t>(), e.crc32 = get<uint32_t>();
        return e;
    }
    // Hands out a reader confined to the next length bytes and moves this one past all of them,
    // however many the inner reader consumes. That is how a section with an unknown tag gets
    // skipped. The 64-bit length is compared with what is left before it is narrowed to size_t.
    In section(uint64_t length) {
        if (length > bytes_.size() - at_) corrupt("is truncated");
        In inner(bytes_.subspan(at_, static_cast<std::size_t>(length)));
        at_ += static_cast<std::size_t>(length);
        return inner;
    }
    std::size_t left() const noexcept { return bytes_.size() - at_; }

private:
    // at_ never exceeds the size, since it advances only after a check like this one, so the
    // subtraction cannot wrap.
    void need(std::size_t n) const {
        if (n > bytes_.size() - at_) corrupt("is truncated");
    }
    std::span<const uint8_t> bytes_;
    std::size_t at_ = 0;
};

}  // namespace

// Merges the blocks' ranges into one. Blocks without valid pixels are passed over because their
// min and max carry no meaning: (5, 9) with 3 valid, (0, 0) with none and (-2, 4) with 1 give (-2,
// 9). Without any valid block the result is empty.
std::optional<std::pair<int32_t, int32_t>> value_range(std::span<const BlockValues> values) {
    std::optional<std::pair<int32_t, int32_t>> range;
    for (const BlockValues& v : values) {
        if (v.valid == 0) continue;
        range = range ? std::make_pair(std::min(range->first, v.min), std::max(range->second, v.max))
                      : std::make_pair(v.min, v.max);
    }
    return range;
}

std::vector<uint8_t> DirectoryExtension::bytes() const {
    if (empty()) return {};
    Out out;
    out.put(kMagic);
    out.put(kVersion);
    out.put(uint16_t{0});
    // The count must agree with the sections written below; parse() reads exactly this many and
    // rejects leftover bytes.
    out.put(static_cast<uint32_t>((values.empty() ? 0 : 1) + (overviews.empty() ? 0 : 1)));
    if (!values.empty()) {
        out.put(kValuesTag);
        out.put(static_cast<uint64_t>(values.size() * kValuesBytes));
        for (BlockValues const& v : values) out.put(v.min), out.put(v.max), out.put(v.valid);
    }
    if (!overviews.empty()) {
        // The section's length precedes its payload, so the payload is built in a buffer of its
        // own first and copied over once its size is known.
        Out section;
        section.put(static_cast<uint32_t>(overviews.size()));
        for (OverviewLevel const& level : overviews) {
            section.put(level.width), section.put(level.height), section.put(level.precision);
            section.put(static_cast<uint32_t>(level.entries.size()));
            for (BlockIndexEntry const& e : level.entries) section.put(e);
        }
        out.put(kOverviewsTag);
        out.put(static_cast<uint64_t>(section.bytes.size()));
        out.bytes.insert(out.bytes.end(), section.bytes.begin(), section.bytes.end());
    }
    // The checksum is computed before put() appends it, so it covers every byte so far, magic
    // included, but not itself.
    out.put(compute_crc32(out.bytes));
    // A member of a local is not moved implicitly on return; without std::move the buffer would be
    // copied.
    return std::move(out.bytes);
}

// Takes the bytes after the block index, the number of entries in that index and the file's size.
// Bytes that do not start with the magic mean no extension and give an empty result; once the
// magic is there, a truncated, mismatched or inconsistent extension throws.
DirectoryExtension DirectoryExtension::parse(std::span<const uint8_t> bytes, std::size_t entries, uint64_t file_size) {
    DirectoryExtension extension;
    if (bytes.size() < kMagic.size() || std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0)
        return extension;
    // The smallest extension has no sections: 4 bytes of magic, 2 of version, 2 reserved, 4 of
    // section count and 4 of CRC.
    if (bytes.size() < 16) corrupt("is truncated");
    const std::span<const uint8_t> body = bytes.first(bytes.size() - 4);
    In crc_in(bytes.last(4));
    // This comes before the version is looked at, so a file of a later version is passed over only
    // if it too ends in a CRC-32 of all that precedes it.
    if (crc_in.get<uint32_t>() != compute_crc32(body)) corrupt("checksum mismatch");

    In in(body);
    in.tag();
    // A later version may lay its sections out otherwise: its files still
    // read as their base grid here, as they do in readers without extensions.
    if (in.get<uint16_t>() != kVersion) return extension;
    // The reserved field is consumed without looking at its value.
    in.get<uint16_t>();
    const uint32_t sections = in.get<uint32_t>();
    for (uint32_t i = 0; i < sections; ++i) {
        const std::array<uint8_t, 4> tag = in.tag();
        In section = in.section(in.get<uint64_t>());
        if (tag == kValuesTag) {
            // The exact match also bounds the resize below by bytes that are really present.
            if (section.left() != entries * kValuesBytes) corrupt("value ranges do not match the block index");
            extension.values.resize(entries);
            for (std::size_t b = 0; b < entries; ++b) {
                BlockValues& v = extension.values[b];
                v.min = section.get<int32_t>(), v.max = section.get<int32_t>(), v.valid = section.get<uint32_t>();
                // A block without valid pixels may hold any min and max, as value_range() ignores
                // them.
                if (v.valid != 0 && v.min > v.max) corrupt("value range of block " + std::to_string(b) + " is inverted");
            }
        } else if (tag == kOverviewsTag) {
            const uint32_t levels = section.get<uint32_t>();
            if (levels > kMaxLevels) corrupt("claims " + std::to_string(levels) + " overview levels");
            for (uint32_t l = 0; l < levels; ++l) {
                OverviewLevel level;
                level.width = section.get<uint32_t>(), level.height = section.get<uint32_t>();
                level.precision = section.get<double>();
                // Written as !(precision > 0) so that NaN, for which every ordered comparison is
                // false, is rejected too.
                if (level.width == 0 || level.height == 0 || !(level.precision > 0) || !std::isfinite(level.precision))
                    corrupt("overview level " + std::to_string(l) + " has no valid size or precision");
                const uint32_t count = section.get<uint32_t>();
                // Dividing what is left avoids the overflow a product could have, and keeps
                // reserve() from allocating for entries that the section is too short to hold.
                if (count > section.left() / kIndexEntryBytes) corrupt("is truncated");
                level.entries.reserve(count);
                for (uint32_t e = 0; e < count; ++e) {
                    level.entries.push_back(section.entry());
                    const BlockIndexEntry& entry = level.entries.back();
                    // The offset is tested first so that the subtraction cannot wrap. With a file
                    // of 100 bytes, offset 90 and size 10 pass, while size 11 fails.
                    if (entry.offset > file_size || entry.size > file_size - entry.offset)
                        corrupt("places a block of overview level " + std::to_string(l) + " outside the file");
                }
                extension.overviews.push_back(std::move(level));
            }
        }
        // Sections of other tags belong to later additions: skipped.
    }
    if (in.left() != 0) corrupt("has bytes after its last section");
    return extension;
}

}  // namespace ryk::container
