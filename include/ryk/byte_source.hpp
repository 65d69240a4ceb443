// Where the bytes of a .ryk file come from: a local file, memory, or (through
// ryk/io.hpp) any of GDAL's virtual file systems (HTTP, S3, GCS, Azure, zip).
//
// The container reader asks a source for its size and for byte ranges at
// offsets; it never seeks a shared position, so one source serves every
// decoding thread at once. A remote source gathers the ranges of a region's
// blocks into as few requests as it can (`read_ranges`).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ryk {

/// A byte range of a source.
struct ByteRange {
    uint64_t offset = 0;
    uint64_t size = 0;
};

/// Random access to the bytes of one file. Implementations are thread-safe:
/// every member may be called from several threads at once. The size is fixed
/// when the source is opened.
class ByteSource {
public:
    virtual ~ByteSource() = default;

    /// The file's size in bytes, as found when the source was opened.
    virtual uint64_t size() const = 0;

    /// Fills `out` with the bytes at [offset, offset + out.size()). Throws
    /// std::runtime_error "Failed to read file: <name> (<n> bytes at offset <o>)"
    /// when the range does not lie inside the file or fewer bytes arrive (a file
    /// that shrank, a broken connection, an HTTP error), with the transport's
    /// own reason appended where it gave one.
    virtual void read(uint64_t offset, std::span<uint8_t> out) const = 0;

    /// Fills outs[i] with the bytes of ranges[i] for every i (outs[i].size() ==
    /// ranges[i].size), as `read` does for each; a failure of several ranges
    /// sent together reads "Failed to read file: <name> (<n> bytes in <k>
    /// ranges from offset <o>)". Remote sources send the ranges
    /// together; the default reads them one after another.
    virtual void read_ranges(std::span<const ByteRange> ranges, std::span<const std::span<uint8_t>> outs) const;

    /// True where each read costs a round trip (HTTP, object storage): readers
    /// then gather the ranges they need into one `read_ranges` call.
    virtual bool remote() const { return false; }

    /// The path or URL the source was opened with, for messages.
    virtual std::string const& name() const = 0;

protected:
    /// Throws the "Failed to read file" error of `read` for this source.
    [[noreturn]] void throw_read_failure(uint64_t offset, uint64_t size, std::string const& reason = {}) const;
};

/// A local file, read with positional reads. Throws std::runtime_error
/// "Failed to open file for reading: " + path.
std::shared_ptr<const ByteSource> open_file_source(std::string const& path);

/// Bytes owned by the source.
std::shared_ptr<const ByteSource> memory_source(std::vector<uint8_t> bytes, std::string name = "<memory>");

/// Bytes the caller keeps alive and unchanged for as long as the source (and
/// any reader over it) exists; nothing is copied.
std::shared_ptr<const ByteSource> borrowed_memory_source(std::span<const uint8_t> bytes,
                                                         std::string name = "<memory>");

}  // namespace ryk
