// A region of one open .ryk file, decoded whole or one band of rows at a time
// (a band never crosses a superblock row of the grid, so streaming a region
// band by band decodes each superblock once).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "core/background_decode.hpp"
#include "ryk/api.hpp"
#include "coding/coding.hpp"
#include "ryk/container.hpp"
#include "ryk/terrain.hpp"

namespace ryk::api::detail {

class RegionReader {
public:
    /// The checks that need no file: exactly one of width and height 0, a
    /// region ending past pixel 2147483647 or holding 2^32 pixels or more
    /// (std::invalid_argument).
    static void check_options(DecodeOptions const& options);

    /// Takes the open file and resolves the region: (0, 0, 0, 0) is the whole
    /// grid (checked against the index before anything is sized from the
    /// header); a region holding no pixel of the grid is refused
    /// (std::invalid_argument "region (x, y, w, h) lies outside the W x H grid").
    RegionReader(std::shared_ptr<container::RykReader> reader, DecodeOptions const& options);

    uint32_t width() const noexcept { return width_; }
    uint32_t height() const noexcept { return height_; }
    container::RykHeader const& header() const noexcept { return reader_->header; }

    /// Region rows [first, first + count) as a width() x count grid; pixels
    /// past the grid's edge are NoData (mask 1, value 0). Reports each decoded
    /// superblock to `progress` counted over the whole region, one report at a
    /// time even while several bands decode at once. Hands each part of the
    /// band to `piece` (may be empty) once it is in the grid, in band rows:
    /// each superblock's pixels from the worker that decoded them, then the
    /// pixels past the grid's edge, if any.
    terrain::IntGrid decode_rows(uint32_t first, uint32_t count, ryk::ProgressCallback const& progress,
                                 core::PieceCallback const& piece = {});

    /// The end of the band that starts at region row `first`: the next
    /// superblock row of the grid, the grid's bottom edge, or 512 rows further
    /// below it; never past height().
    uint32_t band_end(uint32_t first) const noexcept;

    /// Blocks decoded so far.
    uint32_t blocks_decoded() const noexcept { return blocks_.load(); }

    /// The superblocks a band starting at region row `first` decodes.
    uint32_t band_superblocks(uint32_t first) const noexcept;
    /// The worker threads a band may use (the option, or one per core).
    uint32_t threads() const noexcept;

private:
    std::shared_ptr<container::RykReader> reader_;
    uint32_t x_, y_, width_, height_;
    uint32_t threads_;
    uint32_t superblock_cols_ = 0;    ///< superblock columns meeting the region
    uint32_t superblocks_total_ = 0;  ///< superblocks meeting the region
    std::mutex progress_mutex_;       ///< guards superblocks_done_ and the reports
    uint32_t superblocks_done_ = 0;
    std::atomic<uint32_t> blocks_{0};
};

/// The bands of a region, top to bottom, each decoding on the worker threads
/// while the caller works on the one before (converting, writing). A band's
/// threads do not wait for its last superblocks: once fewer are left than
/// threads, the next band starts, so that no thread idles at a band's end.
/// At most two bands decode at once; with the one the caller holds freed
/// first, memory holds two bands, as with one band decoding ahead.
class BandPrefetcher {
public:
    /// A part of the band that starts at region row `first`, as
    /// core::PieceCallback gives it (in band rows).
    using BandPiece = std::function<void(uint32_t first, terrain::IntGrid const& band, uint32_t x, uint32_t y,
                                         uint32_t width, uint32_t height)>;

    /// Starts decoding the first band. `region` and `progress` must outlive this.
    BandPrefetcher(RegionReader& region, ryk::ProgressCallback const& progress);
    /// The same, handing every part of every band to `piece` (which must
    /// outlive this) from the thread that decoded it, before next() returns
    /// the band: work done there runs on the workers, beside the decoding.
    BandPrefetcher(RegionReader& region, ryk::ProgressCallback const& progress, BandPiece const& piece);
    /// Waits for a band still decoding, which uses `region`.
    ~BandPrefetcher();
    BandPrefetcher(const BandPrefetcher&) = delete;
    BandPrefetcher& operator=(const BandPrefetcher&) = delete;

    /// The next band (its first region row and its rows) in `band`, whose
    /// previous rows are freed first; false after the last. Rethrows the
    /// band's decoding error.
    bool next(uint32_t& first, terrain::IntGrid& band);

private:
    /// A band decoding: its first region row and its rows.
    using Band = core::BackgroundDecode<std::pair<uint32_t, terrain::IntGrid>>;

    /// The band after the last one started, decoding; null past the region's end.
    std::unique_ptr<Band> start();

    RegionReader& region_;
    ryk::ProgressCallback const& progress_;
    BandPiece const* piece_ = nullptr;
    uint32_t next_first_ = 0;  ///< first row of the band after the last one started
    std::unique_ptr<Band> decoding_;  ///< the band next() returns next
};

}  // namespace ryk::api::detail
