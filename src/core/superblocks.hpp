// The core both models share: 512 x 512 superblocks, the unit of threading
// and of the container's order; the scheduler that hands them to worker
// threads; and what an encode or a region decode reports.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "ryk/progress.hpp"
#include "ryk/terrain.hpp"

namespace ryk::core {

/// Side of a superblock, the unit of threading and of the container's order.
/// A stripe is one row of superblocks: 512 rows of the grid (fewer at the
/// bottom), the unit in which large grids stream through memory. ("Band"
/// means only a GDAL raster band.)
inline constexpr unsigned kSuperblockSize = 512;

/// Superblocks along a side of `pixels` pixels: ceil(pixels / 512).
constexpr uint32_t superblocks_along(uint32_t pixels) {
    return static_cast<uint32_t>((uint64_t{pixels} + kSuperblockSize - 1) / kSuperblockSize);
}

/// Superblocks of a width x height grid.
constexpr uint64_t superblock_count(uint32_t width, uint32_t height) {
    return uint64_t{superblocks_along(width)} * superblocks_along(height);
}

/// A superblock handed to a worker: its place in the grid (x, y, width,
/// height; width = height = 0 for a place past the grid's edge) and its index
/// r * ceil(grid_width / size) + c.
struct SuperblockTask {
    unsigned x = 0;
    unsigned y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned index = 0;
};

/// Work source of a superblock worker: the next superblock, or nullopt when no
/// work is left or a worker has failed.
using SuperblockNext = std::function<std::optional<SuperblockTask>()>;
using SuperblockWorker = std::function<void(SuperblockNext const&)>;

/// The worker threads a request of `num_threads` means: that many, or for 0
/// one per hardware thread (one where the hardware does not say).
unsigned worker_threads(unsigned num_threads);

/// The tail of a stripe of superblocks decoded on worker threads: once fewer
/// superblocks are left than threads, some thread has nothing left to take,
/// and the next stripe may start on it instead of waiting for the stripe's last
/// superblocks. Shared by the decoding task (superblock_done, end) and the
/// thread that starts the next stripe (wait).
class StripeTail {
public:
    /// A stripe of `superblocks` superblocks on `threads` threads; one with
    /// fewer superblocks than threads leaves threads idle from its start.
    StripeTail(uint32_t superblocks, uint32_t threads)
        : left_(superblocks), threads_(threads), draining_(superblocks < threads) {}

    /// One more superblock done.
    void superblock_done() {
        std::lock_guard lock(mutex_);
        left_ -= left_ > 0 ? 1 : 0;
        if (left_ < threads_ && !draining_) {
            draining_ = true;
            draining_cv_.notify_all();
        }
    }

    /// The stripe ended, with an error or without.
    void end(bool failed) {
        std::lock_guard lock(mutex_);
        draining_ = true;
        failed_ = failed;
        draining_cv_.notify_all();
    }

    /// Waits until the stripe drains or ends; false if it failed.
    bool wait() {
        std::unique_lock lock(mutex_);
        draining_cv_.wait(lock, [this] { return draining_; });
        return !failed_;
    }

    /// Ends the stripe when the work that decodes it leaves its scope,
    /// as failed when it leaves by an exception.
    class EndOnExit {
    public:
        explicit EndOnExit(StripeTail& tail) : tail_(tail) {}
        ~EndOnExit() { tail_.end(std::uncaught_exceptions() > exceptions_); }
        EndOnExit(const EndOnExit&) = delete;
        EndOnExit& operator=(const EndOnExit&) = delete;

    private:
        StripeTail& tail_;
        const int exceptions_ = std::uncaught_exceptions();
    };

private:
    std::mutex mutex_;
    std::condition_variable draining_cv_;
    uint32_t left_;
    const uint32_t threads_;
    bool draining_;
    bool failed_ = false;
};

/// Runs `worker` once on each of `num_threads` threads (0 = one per hardware
/// thread), handing out the superblocks that meet the region one at a time in
/// row-major order. Superblock (c, r) has index r * ceil(grid_width / size) + c
/// whatever the region. The first std::exception of any worker stops the
/// hand-out and is rethrown as std::runtime_error with its message once every
/// thread has joined.
void parallel_for_superblocks(unsigned grid_width, unsigned grid_height, unsigned region_x, unsigned region_y,
                              unsigned region_width, unsigned region_height, unsigned superblock_size,
                              unsigned num_threads, SuperblockWorker const& worker);

/// What an encode of a grid into blocks reports.
struct EncodeStats {
    std::map<uint32_t, uint32_t> predictor_counts;  ///< blocks per PredictorId (predictor pipeline)
    uint32_t total_blocks = 0;
    double time_quadtree_ms = 0.0;  ///< partition and selection, summed over superblocks
    double time_entropy_ms = 0.0;   ///< coding blocks, summed over blocks
    double time_io_ms = 0.0;        ///< packing blocks and handing them to the writer
};

/// A piece of a decoded region now in the output grid `out`: the pixels
/// (x, y) to (x + width - 1, y + height - 1) of the region, those of one
/// superblock. Called from the worker thread that decoded them, concurrently
/// for different pieces, once per piece; pieces never overlap. Lets the
/// caller use each piece while it is still in the worker's cache.
using PieceCallback =
    std::function<void(terrain::IntGrid const& out, uint32_t x, uint32_t y, uint32_t width, uint32_t height)>;

}  // namespace ryk::core
