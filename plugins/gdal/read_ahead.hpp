// Runs of blocks decoding on the dataset's workers while the caller stores
// the run before. A read spanning several block rows starts each run once
// the one before leaves a worker idle; a read that continues the one before
// it (the same columns, from the row where that one ended) also starts the run
// below its last, which the next read then takes instead of decoding it again.
// So a sequential scan (gdal_translate and other whole-raster copies) keeps
// every worker busy across block rows and across reads. Resampled reads and
// block-by-block walks (statistics) chain their runs the same way.
#pragma once

#include <memory>

#include "core/background_stripe.hpp"
#include "ryk/container.hpp"
#include "superblock_strip.hpp"

namespace ryk::gdal_plugin {

/// Block columns first .. last of one block row.
struct BlockRun {
    int first = 0, last = -1, row = 0;
    bool operator==(BlockRun const&) const = default;
};

/// One run decoding on worker threads into a strip of its own.
class PendingRun {
public:
    /// Starts decoding `run` through `reader` (which must outlive this) on
    /// `threads` workers into `strip`, whose buffers it reuses.
    PendingRun(container::RykReader& reader, BlockRun run, unsigned threads, SuperblockStrip strip);
    /// Stops the decode at the next superblock and waits for its workers.
    ~PendingRun();
    PendingRun(const PendingRun&) = delete;
    PendingRun& operator=(const PendingRun&) = delete;

    BlockRun const& run() const noexcept { return run_; }
    /// Waits until fewer superblocks are left than workers, or the decode
    /// ended; false if it failed.
    bool wait_draining() { return decode_->wait_draining(); }
    /// Waits for the end: the decoded strip, or the decoder's error rethrown.
    SuperblockStrip& strip();
    /// The strip's buffers, for the next run (after `strip`).
    SuperblockStrip release() noexcept { return std::move(strip_); }

private:
    BlockRun run_;
    SuperblockStrip strip_;
    bool collected_ = false;
    std::unique_ptr<core::BackgroundStripe<void>> decode_;  ///< last: stopped before strip_ goes
};

/// The runs a dataset has in flight beyond the one being stored: at most one.
class ReadAhead {
public:
    /// The run itself: the one started ahead when it is this run, else a new
    /// one (a different run started ahead is stopped first).
    std::unique_ptr<PendingRun> take(container::RykReader& reader, BlockRun run, unsigned threads);
    /// Starts `run` ahead of the read that will ask for it.
    void start(container::RykReader& reader, BlockRun run, unsigned threads);
    /// Keeps a finished run's buffers for the next run of the same read.
    void recycle(PendingRun& done) noexcept { spare_ = done.release(); }

    /// Whether a read of columns [x, x + width) from row y continues the last read.
    bool continues(int x, int y, int width) const noexcept {
        return x == last_x_ && width == last_width_ && y == last_end_;
    }
    /// A read of columns [x, x + width) ended at row `end`; the spare buffers are freed.
    void read_ended(int x, int end, int width) noexcept;

private:
    SuperblockStrip spare_buffers() noexcept { return std::move(spare_); }

    std::unique_ptr<PendingRun> ahead_;
    SuperblockStrip spare_;
    int last_x_ = -1, last_end_ = -1, last_width_ = -1;
};

}  // namespace ryk::gdal_plugin
