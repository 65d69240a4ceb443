/*
 * Decodes block runs in the background, holding at most one run started ahead. A reader calls take
 * for the run it needs, start for the one after, and recycle once the blocks are copied out. The
 * strip's buffers thus pass from run to run until read_ended frees them.
 */
#include "read_ahead.hpp"

#include <cpl_error.h>

#include <utility>

namespace ryk::gdal_plugin {

PendingRun::PendingRun(container::RykReader& reader, BlockRun run, unsigned threads, SuperblockStrip strip)
    : run_(run), strip_(std::move(strip)) {
    decode_ = std::make_unique<core::BackgroundStripe<void>>(
        static_cast<uint32_t>(run.last - run.first + 1), core::worker_threads(threads),
        [this, &reader, threads](core::BackgroundStripe<void>::SuperblockDone const& done) {
            strip_.decode(reader, run_.first, run_.last, run_.row, threads, [&done](uint32_t, uint32_t) { done(); });
        });
}

// The decode still running is stopped and waited for by decode_'s destructor.
PendingRun::~PendingRun() = default;

SuperblockStrip& PendingRun::strip() {
    // The flag is set before get(), which may throw, so the result is collected only once.
    if (!collected_) {
        collected_ = true;
        decode_->get();
    }
    return strip_;
}

std::unique_ptr<PendingRun> ReadAhead::take(container::RykReader& reader, BlockRun run, unsigned threads) {
    // Moving the pointer out leaves ahead_ null, so the run is handed over once.
    if (ahead_ != nullptr && ahead_->run() == run) return std::move(ahead_);
    ahead_.reset();
    CPLDebug("RYK", "decoding blocks %d to %d of block row %d", run.first, run.last, run.row);
    return std::make_unique<PendingRun>(reader, run, threads, spare_buffers());
}

void ReadAhead::start(container::RykReader& reader, BlockRun run, unsigned threads) {
    ahead_.reset();
    CPLDebug("RYK", "decoding blocks %d to %d of block row %d ahead", run.first, run.last, run.row);
    ahead_ = std::make_unique<PendingRun>(reader, run, threads, spare_buffers());
}

void ReadAhead::read_ended(int x, int end, int width) noexcept {
    last_x_ = x;
    // An end of -1 matches no row, so the next read does not count as a continuation.
    last_end_ = end;
    last_width_ = width;
    spare_ = SuperblockStrip{};
}

}  // namespace ryk::gdal_plugin
