// An open .ryk file, local or remote: the directory (header, block index) is
// read once on opening, then any number of windows are read from it, each
// fetching only the blocks it meets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ryk/api.hpp"
#include "ryk/byte_source.hpp"
#include "ryk/container.hpp"
#include "ryk/terrain.hpp"

namespace ryk::api {

/// A .ryk file opened for reading windows. Every member is const and may be
/// called from several threads at once; the file is read through one shared
/// byte source (for URLs and /vsi... paths, GDAL's virtual file systems with
/// their own settings). Not copyable; movable.
class Dataset {
public:
    /// Opens `path_or_url` (a local path, a "/vsi..." path, or an http(s)://,
    /// s3://, gs:// or az:// URL; see io::gdal_path) and reads its directory.
    /// Throws io::open_source's and container::RykReader's errors.
    explicit Dataset(std::string const& path_or_url);
    /// The same over any byte source.
    explicit Dataset(std::shared_ptr<const ByteSource> source);

    Dataset(Dataset&&) noexcept = default;
    Dataset& operator=(Dataset&&) noexcept = default;

    container::RykHeader const& header() const noexcept { return reader_->header; }
    std::vector<container::BlockIndexEntry> const& blocks() const noexcept { return reader_->entries; }
    /// The path or URL the file was opened with.
    std::string const& name() const noexcept { return reader_->source().name(); }
    /// What info_file reports, from the directory read on opening.
    FileInfo info() const;
    /// The overview levels' sizes (width, height), finest first; empty for a
    /// file without overviews. A region's `overview` option picks one.
    std::vector<std::pair<uint32_t, uint32_t>> overviews() const;

    /// The window `region` (decode_grid's rules: (0, 0, 0, 0) is the whole
    /// grid; options.num_threads workers) as quantized values and NoData mask.
    /// Throws decode_grid's errors.
    terrain::IntGrid read_quantized(DecodeOptions const& region) const;

    /// The window as elevations of `type` in the memory `allocate` returns
    /// (decode_elevations's rules and errors).
    void read(DecodeOptions const& region, terrain::SampleType type, ElevationBuffer const& allocate) const;

private:
    std::shared_ptr<container::RykReader> reader_;
};

}  // namespace ryk::api
