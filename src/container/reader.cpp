#include <sstream>
#include <stdexcept>

#include "container/byte_io.hpp"
#include "ryk/container.hpp"

namespace ryk::container {

RykReader::RykReader(std::string const& path) {
    auto file = std::make_unique<std::ifstream>(path, std::ios::binary | std::ios::in);
    if (!file->is_open()) throw std::runtime_error("Failed to open file for reading: " + path);
    stream_ = std::move(file);
    open();
}

RykReader::RykReader(std::unique_ptr<std::istream> stream) : stream_(std::move(stream)) { open(); }

std::unique_ptr<RykReader> RykReader::from_bytes(std::string bytes) {
    return std::unique_ptr<RykReader>(
        new RykReader(std::make_unique<std::istringstream>(std::move(bytes), std::ios::binary)));
}

void RykReader::open() {
    std::istream& in = *stream_;
    header.read(in);
    if (header.checksum_size() != 0) {
        uint32_t stored = 0;
        detail::get_le(in, stored);
        check_read(in, "header checksum");
        if (stored != header.checksum()) throw std::runtime_error("Corrupt RYK: header checksum mismatch");
    }
    if (header.index_offset == 0) throw std::runtime_error("Invalid RYK file: No index offset");

    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end < 0) throw std::runtime_error("Corrupt RYK: cannot determine file size");
    file_size_ = static_cast<uint64_t>(end);
    if (header.index_offset >= file_size_) throw std::runtime_error("Corrupt RYK: index offset lies outside the file");

    in.seekg(static_cast<std::streamoff>(header.index_offset));
    uint32_t count = 0;
    detail::get_le(in, count);
    if (in.fail() || in.bad()) throw std::runtime_error("Corrupt RYK: failed to read index entry count");
    // index_offset < file size, so this 64-bit sum cannot wrap.
    if (count > 0 && file_size_ < header.index_offset + 4 + kIndexEntryBytes * static_cast<uint64_t>(count))
        throw std::runtime_error("Corrupt RYK: index exceeds file size");

    entries.resize(count);
    for (auto& entry : entries) entry.read(in);
}

void RykReader::read_block(BlockIndexEntry const& entry, std::vector<uint8_t>& out) {
    std::lock_guard lock(block_mutex_);
    // Written so that absurd offsets or sizes cannot wrap around.
    if (entry.offset > file_size_ || entry.size > file_size_ - entry.offset)
        throw std::runtime_error("Corrupt RYK: block region lies outside the file");
    out.resize(entry.size);
    std::istream& in = *stream_;
    in.seekg(static_cast<std::streamoff>(entry.offset));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(entry.size));
    if (in.fail() || in.bad()) throw std::runtime_error("Corrupt RYK: failed to read block bitstream");
    if (compute_crc32(out) != entry.crc32) throw std::runtime_error("Corrupt RYK: block CRC32 mismatch");
}

std::vector<uint8_t> RykReader::read_block(BlockIndexEntry const& entry) {
    std::vector<uint8_t> out;
    read_block(entry, out);
    return out;
}

}  // namespace ryk::container
