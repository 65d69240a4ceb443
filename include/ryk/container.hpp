// The .ryk container: header, block index, writer and reader.
//
// File layout: the header at offset 0, the coded blocks one after another
// (superblock 0's blocks first, each superblock's blocks in the order they
// were handed over), then the block index as the last bytes of the file.
// Every field is little-endian and packed; floating-point fields are IEEE 754
// binary64. The magic "RYK\0" is the only identification.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ryk/byte_source.hpp"
#include "ryk/terrain.hpp"

namespace ryk::container {

/// Header flag: the source had a NoData value and `nodata_value` is stored.
inline constexpr uint16_t kFlagHasNodata = 0x2;
/// Header flag: the file was encoded with fixed 64 x 64 blocks (no quadtree).
inline constexpr uint16_t kFlagQuadtreeDisabled = 0x8;

/// Size of one block index entry on disk.
inline constexpr std::size_t kIndexEntryBytes = 36;

/// Throws std::runtime_error "Corrupt RYK: failed to read " + what when the
/// stream's fail or bad bit is set.
void check_read(std::istream& in, const char* what);

/// The file header. On disk (L = WKT length): magic 4, flags 2, pipeline_id 1,
/// the six transform coefficients 48 (from the odd offset 7), L 4, the WKT L,
/// width 4, height 4, precision 8, context_model 2, index_offset 8, and the
/// NoData value 8 only when flag 0x2 is set: 85 + L or 93 + L bytes. The
/// on-disk order differs from the order of the fields below.
struct RykHeader {
    std::array<uint8_t, 4> magic{0x52, 0x59, 0x4B, 0x00};
    uint16_t flags = 0;
    uint8_t pipeline_id = 0;
    uint16_t context_model = 0;
    double nodata_value = 0.0;
    GeoTransform transform{};
    std::string wkt_projection;
    uint32_t width = 0;
    uint32_t height = 0;
    double precision = 1.0;
    uint64_t index_offset = 0;

    /// Bytes that `write` produces.
    uint64_t disk_size() const;

    /// Bytes stored between the header and the first block: 4 when
    /// context_model is 2 (the CRC-32 of the header's `disk_size()` bytes,
    /// little-endian), else 0.
    uint64_t checksum_size() const;

    /// CRC-32 of the bytes `write` produces.
    uint32_t checksum() const;

    /// Writes the header in disk order. Does not examine the stream's state.
    void write(std::ostream& out) const;

    /// Reads and validates a header (context models 0, 1 and 2; the
    /// checksum that follows a context model 2 header is the reader's to check).
    /// Throws std::runtime_error with
    /// "Corrupt RYK: failed to read magic", "Invalid RYK magic signature",
    /// "Corrupt RYK: invalid context model <n>", "Corrupt RYK: failed to read
    /// header" (also for a WKT longer than the rest of the stream, detected
    /// without allocating it) or "Corrupt RYK: failed to read nodata value".
    /// The record must be discarded after a failure.
    void read(std::istream& in);
};

/// One entry of the block index: 36 bytes on disk.
struct BlockIndexEntry {
    uint32_t x = 0;       ///< left column of the block in the whole grid
    uint32_t y = 0;       ///< top row of the block in the whole grid
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t offset = 0;  ///< file offset of the block's first byte
    uint64_t size = 0;    ///< bytes of the coded block
    uint32_t crc32 = 0;   ///< CRC-32 of those bytes

    void write(std::ostream& out) const;
    /// Throws std::runtime_error "Corrupt RYK: failed to read block index entry"
    /// when the stream fails.
    void read(std::istream& in);

    friend bool operator==(const BlockIndexEntry&, const BlockIndexEntry&) = default;
};

/// The value range of one block, kept in the directory of files that record
/// it: the smallest and largest quantized value of its valid pixels and their
/// count (all 0 for a block without a valid pixel).
struct BlockValues {
    int32_t min = 0;
    int32_t max = 0;
    uint32_t valid = 0;

    friend bool operator==(const BlockValues&, const BlockValues&) = default;
};

/// The smallest and largest value over the blocks' ranges; none when no
/// block has a valid pixel.
std::optional<std::pair<int32_t, int32_t>> value_range(std::span<const BlockValues> values);

/// A reduced-resolution level of a file (an overview): a grid of its own,
/// coded as compact superblocks at its own precision, whose blocks lie in the
/// same file. Level k has ceil(width / 2^k) x ceil(height / 2^k) pixels.
struct OverviewLevel {
    uint32_t width = 0;
    uint32_t height = 0;
    double precision = 1.0;
    std::vector<BlockIndexEntry> entries;  ///< x, y in the level's grid; offsets in the file

    friend bool operator==(const OverviewLevel&, const OverviewLevel&) = default;
};

/// What a file's directory holds beyond the header and the block index, in
/// the directory extension that follows the index (docs/cloud-layout.md).
struct DirectoryExtension {
    std::vector<BlockValues> values;      ///< one per index entry, or none
    std::vector<OverviewLevel> overviews;  ///< finest first

    bool empty() const noexcept { return values.empty() && overviews.empty(); }

    /// The extension's bytes (nothing when empty).
    std::vector<uint8_t> bytes() const;

    /// Parses the bytes that follow an index of `entries` entries in a file of
    /// `file_size` bytes. No bytes, or bytes that do not start with the
    /// extension's magic, are no extension (files written before it carry
    /// none). Throws std::runtime_error "Corrupt RYK: directory extension ..."
    /// for a damaged one; sections of unknown tags are skipped.
    static DirectoryExtension parse(std::span<const uint8_t> bytes, std::size_t entries, uint64_t file_size);
};

/// Standard CRC-32 (ISO-HDLC / zlib): CRC of "123456789" is 0xCBF43926, CRC of
/// no bytes is 0.
uint32_t compute_crc32(std::span<const uint8_t> bytes);

/// Assembles a .ryk file from superblocks arriving in any order from several
/// threads, into a file or into any seekable output stream (a std::ostringstream
/// for .ryk bytes held in memory). The header is written at construction with
/// index_offset 0; blocks are appended in superblock order (a superblock that
/// arrives early waits in memory for its predecessors); `finalize` writes the
/// index and patches the header. Thread-safe: one mutex serialises
/// `write_superblock` and `finalize`.
class RykWriter {
public:
    struct PendingBlock {
        uint32_t x = 0;
        uint32_t y = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        std::vector<uint8_t> data;  ///< the coded block
        uint32_t ordinal = 0;       ///< position within its superblock (not written)
        uint32_t superblock = 0;    ///< superblock index (not written)
        /// The block's value range, recorded in the directory when every
        /// block of the file has one (compact files).
        std::optional<BlockValues> values = std::nullopt;
    };

    /// Creates or truncates `path` and writes the header. Throws
    /// std::runtime_error "Failed to open file for writing: " + path.
    RykWriter(std::string const& path, RykHeader const& header);
    /// Writes into `out`, which must outlive the writer and be positioned at
    /// the start of an empty, seekable stream (offsets in the index count from
    /// there). `finalize` flushes but does not close it; its failure message
    /// names "<stream>".
    RykWriter(std::ostream& out, RykHeader const& header);
    /// Finalizes an unfinalized writer, swallowing any error.
    ~RykWriter();
    RykWriter(const RykWriter&) = delete;
    RykWriter& operator=(const RykWriter&) = delete;

    /// Hands over the blocks of one superblock (moved in). A second delivery
    /// of the same index replaces the first if it is still waiting. Throws
    /// std::runtime_error "Cannot write to finalized RYK file" after finalize.
    void write_superblock(uint32_t superblock_index, std::vector<PendingBlock> blocks);

    /// Adds an overview level: its blocks (x, y in the level's grid) are
    /// written at finalize, after every superblock of the base grid, and
    /// recorded in the directory extension. Levels go finest first.
    void add_overview_level(uint32_t width, uint32_t height, double precision, std::vector<PendingBlock> blocks);

    /// Writes any superblocks still waiting (in index order), the overview
    /// levels' blocks, the block index, the directory extension when there is
    /// something to record (every block's value range, overview levels), and
    /// the final header, and closes the file. A second call does nothing.
    /// Throws std::runtime_error "Failed to write file: " + path when any write
    /// or the close failed (a full disk), so a damaged file is never reported
    /// as written.
    void finalize();

    /// Index entries of the blocks written so far, in file order.
    std::vector<BlockIndexEntry> entries() const;

private:
    void write_block(const PendingBlock& block);
    void write_header();

    std::string path_;
    std::ofstream file_;   ///< open only when writing to a file of our own
    std::ostream* out_;    ///< file_ or the caller's stream
    RykHeader header_;
    std::map<uint32_t, std::vector<PendingBlock>> pending_;
    std::vector<BlockIndexEntry> entries_;
    std::vector<std::optional<BlockValues>> values_;  ///< one per entry
    struct PendingLevel {
        uint32_t width, height;
        double precision;
        std::vector<PendingBlock> blocks;
    };
    std::vector<PendingLevel> levels_;
    uint32_t next_superblock_ = 0;
    mutable std::mutex mutex_;
    bool finalized_ = false;
};

/// Opens a .ryk file, validates its header and block index, and hands out
/// CRC-checked block bytes. Opening reads the first 16 KiB (more only for a
/// longer header) and the index, which ends the file, in one read each.
/// `header` and `entries` never change after construction and may be read from
/// any thread; `read_block` and `prefetch` may be called from several threads
/// at once. Not copyable or movable.
class RykReader {
public:
    /// Opens and validates the file behind `source`. Throws std::runtime_error
    /// with the source's read errors, the header messages of RykHeader::read,
    /// "Corrupt RYK: failed to read header checksum", "Corrupt RYK: header
    /// checksum mismatch", "Invalid RYK file: No index offset", "Corrupt RYK:
    /// index offset lies outside the file", "Corrupt RYK: failed to read index
    /// entry count" or "Corrupt RYK: index exceeds file size".
    explicit RykReader(std::shared_ptr<const ByteSource> source);
    /// A local file: "Failed to open file for reading: " + path, or the above.
    /// (io::open_reader also opens URLs and GDAL's /vsi... paths.)
    explicit RykReader(std::string const& path);
    /// The same over an in-memory byte string (fuzzing, tests).
    static std::unique_ptr<RykReader> from_bytes(std::string bytes);
    /// Overview level `level` (0 = finest, below extension.overviews.size())
    /// read as a file of its own: the header of this file with the level's
    /// width, height and precision and the compact model, and the level's
    /// blocks, over the same source. Throws std::out_of_range for no such level.
    std::shared_ptr<RykReader> overview(std::size_t level) const;

    RykReader(const RykReader&) = delete;
    RykReader& operator=(const RykReader&) = delete;

    /// Replaces `out` with the block's bytes. Throws std::runtime_error
    /// "Corrupt RYK: block region lies outside the file", the source's read
    /// error, or "Corrupt RYK: block CRC32 mismatch"; `out` is unspecified
    /// after a failure. Thread-safe.
    void read_block(BlockIndexEntry const& entry, std::vector<uint8_t>& out);
    std::vector<uint8_t> read_block(BlockIndexEntry const& entry);

    /// Announces the blocks (indices into `entries`) about to be read. A remote
    /// source fetches them now, blocks adjacent in the file as one range and
    /// all ranges in one request where the transport allows, and keeps them
    /// until `read_block` takes each (once); a local one does nothing. Blocks
    /// whose region lies outside the file are left for `read_block` to refuse.
    /// Throws the source's read errors. Thread-safe.
    void prefetch(std::span<const uint32_t> ids);

    uint64_t file_size() const { return file_size_; }
    /// The source the file is read from.
    ByteSource const& source() const { return *source_; }

    RykHeader header;
    std::vector<BlockIndexEntry> entries;
    /// Value ranges and overview levels, for files that record them.
    DirectoryExtension extension;

private:
    RykReader(std::shared_ptr<const ByteSource> source, RykHeader level_header, std::vector<BlockIndexEntry> level_entries);
    void open();

    std::shared_ptr<const ByteSource> source_;
    uint64_t file_size_ = 0;
    std::mutex fetched_mutex_;
    std::map<uint64_t, std::vector<uint8_t>> fetched_;  ///< prefetched blocks by file offset
};

}  // namespace ryk::container
