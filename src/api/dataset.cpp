/*
 * Holds one reader over a source and answers questions about the file from it. Both constructors
 * end in the same reader, whose header, block entries and extension info() and overviews() copy
 * out without decoding. The read methods go through the shared decode path, which asks for a
 * reader through a callback.
 */
#include "ryk/dataset.hpp"

#include <utility>

#include "api/codec_paths.hpp"
#include "ryk/io.hpp"

namespace ryk::api {

Dataset::Dataset(std::string const& path_or_url) : Dataset(io::open_source(path_or_url)) {}

Dataset::Dataset(std::shared_ptr<const ByteSource> source)
    : reader_(std::make_shared<container::RykReader>(std::move(source))) {}

FileInfo Dataset::info() const {
    FileInfo info;
    info.header = reader_->header;
    info.blocks = reader_->entries;
    info.block_count = info.blocks.size();
    // Starts from the field's initial value and sums the coded sizes in the block entries, so
    // headers and index are not counted.
    for (const auto& entry : info.blocks) info.total_payload_bytes += entry.size;
    info.values = reader_->extension.values;
    info.overviews = overviews();
    return info;
}

std::vector<std::pair<uint32_t, uint32_t>> Dataset::overviews() const {
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (const container::OverviewLevel& level : reader_->extension.overviews) sizes.emplace_back(level.width, level.height);
    return sizes;
}

// The lambda returns the reader already held, so repeated reads do not open the source again; the
// two null pointers decline the header and block count.
terrain::IntGrid Dataset::read_quantized(DecodeOptions const& region) const {
    return detail::decode_reader([&] { return reader_; }, region, nullptr, nullptr, {});
}

void Dataset::read(DecodeOptions const& region, terrain::SampleType type, ElevationBuffer const& allocate) const {
    detail::decode_reader_elevations([&] { return reader_; }, region, type, allocate, nullptr);
}

FileInfo info_file(std::string const& path) { return Dataset(path).info(); }

}  // namespace ryk::api
