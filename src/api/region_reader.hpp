// A region of one open .ryk file, decoded whole or one stripe of rows at a time
// (a stripe never crosses a superblock row of the grid, so streaming a region
// stripe by stripe decodes each superblock once).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "core/background_stripe.hpp"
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
    /// time even while several stripes decode at once. Hands each part of the
    /// stripe to `piece` (may be empty) once it is in the grid, in stripe rows:
    /// each superblock's pixels from the worker that decoded them, then the
    /// pixels past the grid's edge, if any.
    terrain::IntGrid decode_rows(uint32_t first, uint32_t count, ryk::ProgressCallback const& progress,
                                 core::PieceCallback const& piece = {});

    /// The end of the stripe that starts at region row `first`: the next
    /// superblock row of the grid, the grid's bottom edge, or 512 rows further
    /// below it; never past height().
    uint32_t stripe_end(uint32_t first) const noexcept;

    /// Blocks decoded so far.
    uint32_t blocks_decoded() const noexcept { return blocks_.load(); }

    /// The superblocks a stripe starting at region row `first` decodes.
    uint32_t stripe_superblocks(uint32_t first) const noexcept;
    /// The worker threads a stripe may use (the option, or one per core).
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

/// The stripes of a region, top to bottom, each decoding on the worker threads
/// while the caller works on the one before (converting, writing). A stripe's
/// threads do not wait for its last superblocks: once fewer are left than
/// threads, the next stripe starts, so that no thread idles at a stripe's end.
/// Where a stripe holds fewer than kSuperblocksPerThread superblocks a thread,
/// the stripes after it join it, up to kMostStripesAtOnce: they decode and
/// come back together, as one grid of their rows. At most two such grids
/// decode at once; with the one the caller holds freed first, memory holds
/// two, as with one decoding ahead.
class StripePrefetcher {
public:
    /// A part of the stripe that starts at region row `first`, as
    /// core::PieceCallback gives it (in stripe rows).
    using StripePiece = std::function<void(uint32_t first, terrain::IntGrid const& stripe, uint32_t x, uint32_t y,
                                         uint32_t width, uint32_t height)>;

    /// Starts decoding the first stripe. `region` and `progress` must outlive this.
    StripePrefetcher(RegionReader& region, ryk::ProgressCallback const& progress);
    /// The same, handing every part of every stripe to `piece` (which must
    /// outlive this) from the thread that decoded it, before next() returns
    /// the stripe: work done there runs on the workers, beside the decoding.
    StripePrefetcher(RegionReader& region, ryk::ProgressCallback const& progress, StripePiece const& piece);
    /// Waits for a stripe still decoding, which uses `region`.
    ~StripePrefetcher();
    StripePrefetcher(const StripePrefetcher&) = delete;
    StripePrefetcher& operator=(const StripePrefetcher&) = delete;

    /// The next stripe, or the next few together (their first region row
    /// and their rows), in `stripe`, whose previous rows are freed first;
    /// false after the last. Rethrows the stripe's decoding error.
    bool next(uint32_t& first, terrain::IntGrid& stripe);

    static constexpr uint32_t kSuperblocksPerThread = 4;
    static constexpr uint32_t kMostStripesAtOnce = 8;

private:
    /// A stripe decoding: its first region row and its rows.
    using Stripe = core::BackgroundStripe<std::pair<uint32_t, terrain::IntGrid>>;

    /// The stripe after the last one started, decoding; null past the region's end.
    std::unique_ptr<Stripe> start();

    RegionReader& region_;
    ryk::ProgressCallback const& progress_;
    StripePiece const* piece_ = nullptr;
    uint32_t next_first_ = 0;  ///< first row of the stripe after the last one started
    std::unique_ptr<Stripe> decoding_;  ///< the stripe next() returns next
};

}  // namespace ryk::api::detail
