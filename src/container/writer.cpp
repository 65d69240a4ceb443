/*
 * Writes a RYK container front to back: header, block data in superblock order, overview data,
 * then the index and its extension. Superblocks may arrive in any order and from several threads;
 * a mutex guards the shared state, and early arrivals wait in memory until their predecessors have
 * been written. The index position is known only at the end, so finalize() goes back and writes
 * the header a second time.
 */
#include <algorithm>
#include <stdexcept>

#include "ryk/container.hpp"

namespace ryk::container {

RykWriter::RykWriter(std::string const& path, RykHeader const& header)
    : path_(path), out_(&file_), header_(header) {
    file_.open(path_, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!file_.is_open()) throw std::runtime_error("Failed to open file for writing: " + path_);
    write_header();
}

// The stream must be seekable with the header at position 0: finalize() seeks there to rewrite it,
// and block offsets are taken from tellp().
RykWriter::RykWriter(std::ostream& out, RykHeader const& header) : path_("<stream>"), out_(&out), header_(header) {
    write_header();
}

// A compact file (context model 2) follows its header with the header's CRC-32.
void RykWriter::write_header() {
    header_.write(*out_);
    if (header_.checksum_size() != 0) {
        // Computed afresh on each call, because finalize() changes index_offset before it writes
        // the header again. The bytes go out lowest first.
        const uint32_t crc = header_.checksum();
        const char bytes[4] = {static_cast<char>(crc & 0xFF), static_cast<char>((crc >> 8) & 0xFF),
                               static_cast<char>((crc >> 16) & 0xFF), static_cast<char>(crc >> 24)};
        out_->write(bytes, 4);
    }
}

RykWriter::~RykWriter() {
    try {
        if (!finalized_) finalize();
    } catch (...) {
        // A destructor must not throw; the caller that cares calls finalize().
    }
}

// Both callers hold mutex_, which keeps the offset, the data and the index entry in step. entries_
// and values_ grow together, so the same position in both means the same block.
void RykWriter::write_block(const PendingBlock& block) {
    BlockIndexEntry entry;
    entry.x = block.x;
    entry.y = block.y;
    entry.width = block.width;
    entry.height = block.height;
    // Taken before the write, while the put position is still the block's first byte.
    entry.offset = static_cast<uint64_t>(out_->tellp());
    entry.size = block.data.size();
    entry.crc32 = compute_crc32(block.data);
    out_->write(reinterpret_cast<const char*>(block.data.data()), static_cast<std::streamsize>(block.data.size()));
    entries_.push_back(entry);
    values_.push_back(block.values);
}

void RykWriter::add_overview_level(uint32_t width, uint32_t height, double precision,
                                   std::vector<PendingBlock> blocks) {
    std::lock_guard lock(mutex_);
    if (finalized_) throw std::runtime_error("Cannot write to finalized RYK file");
    // Levels stay in memory until finalize(), which puts their data behind that of the base
    // blocks.
    levels_.push_back({width, height, precision, std::move(blocks)});
}

void RykWriter::write_superblock(uint32_t superblock_index, std::vector<PendingBlock> blocks) {
    std::lock_guard lock(mutex_);
    if (finalized_) throw std::runtime_error("Cannot write to finalized RYK file");
    pending_[superblock_index] = std::move(blocks);
    // Writes the longest unbroken run now available. If superblocks 2, 1 and 0 arrive in that
    // order, the first two wait; the arrival of 0 then writes 0, 1 and 2 and leaves
    // next_superblock_ at 3.
    for (auto it = pending_.find(next_superblock_); it != pending_.end(); it = pending_.find(next_superblock_)) {
        for (const auto& block : it->second) write_block(block);
        pending_.erase(it);
        ++next_superblock_;
    }
}

void RykWriter::finalize() {
    std::lock_guard lock(mutex_);
    if (finalized_) return;
    // Set before any output, so if a step below throws, the destructor does not run finalize()
    // again over a half-written file.
    finalized_ = true;

    // Superblocks whose predecessors never arrived are written now, still in index order.
    for (const auto& [index, blocks] : pending_)
        for (const auto& block : blocks) write_block(block);
    pending_.clear();

    std::ostream& out = *out_;
    DirectoryExtension extension;
    for (PendingLevel& pending : levels_) {
        OverviewLevel level{pending.width, pending.height, pending.precision, {}};
        for (const PendingBlock& block : pending.blocks) {
            // Overview entries go into the extension and not into entries_, so the main index
            // count covers base blocks only.
            BlockIndexEntry entry{block.x, block.y, block.width, block.height,
                                  static_cast<uint64_t>(out.tellp()), block.data.size(), compute_crc32(block.data)};
            out.write(reinterpret_cast<const char*>(block.data.data()), static_cast<std::streamsize>(block.data.size()));
            level.entries.push_back(entry);
        }
        extension.overviews.push_back(std::move(level));
    }
    levels_.clear();
    // The values carry no block id and match the index by position, so a single block without one
    // leaves them all out.
    if (!values_.empty() && std::all_of(values_.begin(), values_.end(), [](auto const& v) { return v.has_value(); }))
        for (auto const& v : values_) extension.values.push_back(*v);

    // All block data is out by now, so the put position is where the index begins.
    header_.index_offset = static_cast<uint64_t>(out.tellp());
    const auto count = static_cast<uint32_t>(entries_.size());
    // Lowest byte first, as the reader expects: a count of 300 is written as 44, 1, 0, 0.
    const char count_bytes[4] = {static_cast<char>(count & 0xFF), static_cast<char>((count >> 8) & 0xFF),
                                 static_cast<char>((count >> 16) & 0xFF), static_cast<char>(count >> 24)};
    out.write(count_bytes, 4);
    for (const auto& entry : entries_) entry.write(out);
    const std::vector<uint8_t> extension_bytes = extension.bytes();
    out.write(reinterpret_cast<const char*>(extension_bytes.data()), static_cast<std::streamsize>(extension_bytes.size()));

    // Same length as the first header, so it overwrites exactly that; the put
    // position then returns to the end for a caller that keeps writing.
    const std::streampos end = out.tellp();
    out.seekp(0);
    write_header();
    out.seekp(end);
    // A file opened here is closed, which also brings out late write errors; a caller's stream is
    // only flushed and stays open.
    if (out_ == &file_)
        file_.close();
    else
        out.flush();

    // A full disk or failing device shows here (the failed close or a failed
    // write); the file is then incomplete and must not pass as written.
    if (out.fail() || out.bad()) throw std::runtime_error("Failed to write file: " + path_);
}

std::vector<BlockIndexEntry> RykWriter::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

}  // namespace ryk::container
