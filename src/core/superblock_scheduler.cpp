/*
 * Cuts the part of a grid that a region touches into superblocks and lets workers pull them one at
 * a time from a shared atomic counter, so a fast worker simply takes more. The calling thread
 * either runs the worker itself or starts a pool and joins it before returning. The first recorded
 * failure both stops the hand-out and supplies the message thrown to the caller.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/superblocks.hpp"

namespace ryk::core {

unsigned worker_threads(unsigned num_threads) {
    // hardware_concurrency() may report 0 ("unknown").
    return num_threads != 0 ? num_threads : std::max(std::thread::hardware_concurrency(), 1u);
}

void parallel_for_superblocks(unsigned grid_width, unsigned grid_height, unsigned region_x, unsigned region_y,
                              unsigned region_width, unsigned region_height, unsigned superblock_size,
                              unsigned num_threads, SuperblockWorker const& worker) {
    const unsigned s = superblock_size;
    const unsigned ax = region_x - region_x % s;
    const unsigned ay = region_y - region_y % s;
    // Counts columns from the one holding the region's left edge to the one holding its last
    // pixel: x = 500, width = 100, s = 512 gives 1111 / 512 - 0 = 2.
    const unsigned region_cols = (region_x + region_width + s - 1) / s - region_x / s;
    const unsigned region_rows = (region_y + region_height + s - 1) / s - region_y / s;
    const unsigned total = region_cols * region_rows;
    const unsigned grid_cols = (grid_width + s - 1) / s;

    std::atomic<uint32_t> counter{0};
    std::atomic<bool> failed{false};
    std::string message;
    std::mutex error_mutex;

    auto record_failure = [&](const char* what) {
        std::lock_guard lock(error_mutex);
        if (!failed.load()) {
            message = what;
            failed.store(true);
        }
    };

    const SuperblockNext next = [&]() -> std::optional<SuperblockTask> {
        const uint32_t n = counter.fetch_add(1);
        // This test must precede the division below: with region_cols = 0, total is 0 too and the
        // call ends here.
        if (n >= total || failed.load()) return std::nullopt;
        SuperblockTask task;
        task.y = (n / region_cols) * s + ay;
        task.x = (n % region_cols) * s + ax;
        // The guard keeps the unsigned subtractions from wrapping; a place past the edge keeps
        // width and height 0.
        if (task.y < grid_height && task.x < grid_width) {
            task.width = std::min(s, grid_width - task.x);
            task.height = std::min(s, grid_height - task.y);
        }
        task.index = (task.y / s) * grid_cols + task.x / s;
        return task;
    };

    const unsigned threads = worker_threads(num_threads);
    if (threads == 1) {
        // One worker runs on the calling thread: a thread of its own gains
        // nothing, and a build without threads (WebAssembly in the browser)
        // cannot start one. Failures surface exactly as from a pool.
        try {
            worker(next);
        } catch (const std::exception& e) {
            record_failure(e.what());
        }
        if (failed.load()) throw std::runtime_error(message);
        return;
    }

    std::vector<std::thread> pool;
    pool.reserve(threads);
    try {
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                try {
                    worker(next);
                } catch (const std::exception& e) {
                    record_failure(e.what());
                }
            });
    } catch (...) {
        // Starting a thread failed part-way: stop handing out work and join
        // the threads already running before the failure propagates.
        record_failure("failed to start worker thread");
        // Destroying a std::thread that is still joinable calls std::terminate, so every started
        // thread is joined before the rethrow.
        for (auto& th : pool) th.join();
        throw;
    }
    for (auto& th : pool) th.join();
    // The joins order the workers' writes before this point, so message can be read without the
    // mutex.
    if (failed.load()) throw std::runtime_error(message);
}

}  // namespace ryk::core
