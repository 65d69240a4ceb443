#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "container/byte_io.hpp"
#include "ryk/container.hpp"

namespace ryk::container {
namespace {

// The first read of a file: the header with a WKT of up to about 16 KiB, so
// that opening a remote file costs this read and the index's. It is the size
// of GDAL's own first read of a remote file (a /vsicurl/ chunk), which GDAL
// then answers from its cache when the driver opens the file.
constexpr uint64_t kFirstRead = 16 * 1024;
// The WKT length field lies at offset 55; the header ends 42 (or 50) bytes
// after its WKT, and a 4-byte checksum may follow.
constexpr uint64_t kWktLengthOffset = 55;
constexpr uint64_t kLongestHeaderTail = 85 + 8 + 4;

std::string read_string(ByteSource const& source, uint64_t offset, uint64_t size) {
    std::string bytes(size, '\0');
    source.read(offset, std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
    return bytes;
}

}  // namespace

RykReader::RykReader(std::shared_ptr<const ByteSource> source) : source_(std::move(source)) { open(); }

RykReader::RykReader(std::string const& path) : RykReader(open_file_source(path)) {}

std::unique_ptr<RykReader> RykReader::from_bytes(std::string bytes) {
    return std::make_unique<RykReader>(memory_source(std::vector<uint8_t>(bytes.begin(), bytes.end())));
}

void RykReader::open() {
    file_size_ = source_->size();
    // A header the first read cuts short is read again whole, as far as the file goes.
    std::string head = read_string(*source_, 0, std::min(file_size_, kFirstRead));
    if (head.size() < file_size_ && head.size() >= kWktLengthOffset + 4) {
        uint32_t wkt_length = 0;
        for (int i = 3; i >= 0; --i) wkt_length = (wkt_length << 8) | static_cast<uint8_t>(head[kWktLengthOffset + i]);
        const uint64_t needed = std::min<uint64_t>(file_size_, kLongestHeaderTail + wkt_length);
        if (needed > head.size()) head = read_string(*source_, 0, needed);
    }
    std::istringstream in(std::move(head), std::ios::binary);
    header.read(in);
    if (header.checksum_size() != 0) {
        uint32_t stored = 0;
        detail::get_le(in, stored);
        check_read(in, "header checksum");
        if (stored != header.checksum()) throw std::runtime_error("Corrupt RYK: header checksum mismatch");
    }
    if (header.index_offset == 0) throw std::runtime_error("Invalid RYK file: No index offset");
    if (header.index_offset >= file_size_) throw std::runtime_error("Corrupt RYK: index offset lies outside the file");

    // The index is the rest of the file: its count, then 36 bytes an entry.
    const std::string index = read_string(*source_, header.index_offset, file_size_ - header.index_offset);
    std::istringstream index_in(index, std::ios::binary);
    uint32_t count = 0;
    detail::get_le(index_in, count);
    if (index_in.fail()) throw std::runtime_error("Corrupt RYK: failed to read index entry count");
    if (count > 0 && (index.size() - 4) / kIndexEntryBytes < count)
        throw std::runtime_error("Corrupt RYK: index exceeds file size");
    entries.resize(count);
    for (auto& entry : entries) entry.read(index_in);
    const std::size_t index_bytes = 4 + kIndexEntryBytes * std::size_t{count};
    extension = DirectoryExtension::parse(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(index.data()) + index_bytes, index.size() - index_bytes),
        entries.size(), file_size_);
}

RykReader::RykReader(std::shared_ptr<const ByteSource> source, RykHeader level_header,
                     std::vector<BlockIndexEntry> level_entries)
    : header(std::move(level_header)), entries(std::move(level_entries)), source_(std::move(source)) {
    file_size_ = source_->size();
}

std::shared_ptr<RykReader> RykReader::overview(std::size_t level) const {
    if (level >= extension.overviews.size())
        throw std::out_of_range("overview " + std::to_string(level) + " does not exist: the file has " +
                                std::to_string(extension.overviews.size()));
    const OverviewLevel& l = extension.overviews[level];
    RykHeader h = header;
    h.width = l.width;
    h.height = l.height;
    h.precision = l.precision;
    h.context_model = 2;
    // A level pixel spans width / level width base pixels, as GDAL scales overviews.
    const double sx = static_cast<double>(header.width) / l.width, sy = static_cast<double>(header.height) / l.height;
    h.transform.pixel_width *= sx;
    h.transform.rotation_y *= sx;
    h.transform.rotation_x *= sy;
    h.transform.pixel_height *= sy;
    return std::shared_ptr<RykReader>(new RykReader(source_, std::move(h), l.entries));
}

void RykReader::read_block(BlockIndexEntry const& entry, std::vector<uint8_t>& out) {
    // Written so that absurd offsets or sizes cannot wrap around.
    if (entry.offset > file_size_ || entry.size > file_size_ - entry.offset)
        throw std::runtime_error("Corrupt RYK: block region lies outside the file");
    bool taken = false;
    {
        std::lock_guard lock(fetched_mutex_);
        if (auto it = fetched_.find(entry.offset); it != fetched_.end() && it->second.size() == entry.size) {
            out = std::move(it->second);
            fetched_.erase(it);
            taken = true;
        }
    }
    if (!taken) {
        out.resize(entry.size);
        source_->read(entry.offset, out);
    }
    if (compute_crc32(out) != entry.crc32) throw std::runtime_error("Corrupt RYK: block CRC32 mismatch");
}

std::vector<uint8_t> RykReader::read_block(BlockIndexEntry const& entry) {
    std::vector<uint8_t> out;
    read_block(entry, out);
    return out;
}

void RykReader::prefetch(std::span<const uint32_t> ids) {
    if (!source_->remote()) return;
    // The blocks' ranges in file order, each block once.
    std::vector<ByteRange> blocks;
    blocks.reserve(ids.size());
    for (const uint32_t id : ids) {
        if (id >= entries.size()) continue;
        const BlockIndexEntry& e = entries[id];
        if (e.offset > file_size_ || e.size > file_size_ - e.offset || e.size == 0) continue;
        blocks.push_back({e.offset, e.size});
    }
    std::sort(blocks.begin(), blocks.end(),
              [](ByteRange const& a, ByteRange const& b) { return a.offset < b.offset || (a.offset == b.offset && a.size < b.size); });
    blocks.erase(std::unique(blocks.begin(), blocks.end(),
                             [](ByteRange const& a, ByteRange const& b) { return a.offset == b.offset; }),
                 blocks.end());
    {
        std::lock_guard lock(fetched_mutex_);
        std::erase_if(blocks, [&](ByteRange const& r) { return fetched_.contains(r.offset); });
    }
    if (blocks.empty()) return;

    // Blocks that touch or overlap in the file go out as one range.
    std::vector<ByteRange> ranges;
    for (ByteRange const& b : blocks) {
        if (!ranges.empty() && b.offset <= ranges.back().offset + ranges.back().size)
            ranges.back().size = std::max(ranges.back().size, b.offset + b.size - ranges.back().offset);
        else
            ranges.push_back(b);
    }
    std::vector<std::vector<uint8_t>> buffers(ranges.size());
    std::vector<std::span<uint8_t>> outs;
    outs.reserve(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        buffers[i].resize(ranges[i].size);
        outs.emplace_back(buffers[i]);
    }
    source_->read_ranges(ranges, outs);

    std::lock_guard lock(fetched_mutex_);
    std::size_t r = 0;
    for (ByteRange const& b : blocks) {
        while (ranges[r].offset + ranges[r].size < b.offset + b.size) ++r;
        const auto* first = buffers[r].data() + (b.offset - ranges[r].offset);
        fetched_.emplace(b.offset, std::vector<uint8_t>(first, first + b.size));
    }
}

}  // namespace ryk::container
