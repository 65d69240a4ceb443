// A stripe's work (decoding or coding its superblocks) running on worker
// threads in the background, started before its result is asked for: the
// one way the library, the Python module and the GDAL driver read ahead, and
// the way a streamed encode starts a stripe while the last one drains.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <stdexcept>
#include <utility>

#include "core/superblocks.hpp"

namespace ryk::core {

/// Runs the work of a stripe of `superblocks` superblocks on `threads`
/// workers, from a thread of its own. The work is handed a function to call
/// once per finished superblock (from any worker, one call at a time): it
/// tracks the tail, so that wait_draining() returns once fewer superblocks
/// are left than threads and the next stripe may start on the idle ones, and
/// it throws "RYK: read ahead stopped" once the work is cancelled. Destroying
/// it cancels the work and waits for its workers. Not copyable or movable:
/// hold it by pointer.
template <typename Result>
class BackgroundStripe {
public:
    using SuperblockDone = std::function<void()>;
    using Work = std::function<Result(SuperblockDone const& superblock_done)>;

    BackgroundStripe(uint32_t superblocks, unsigned threads, Work work) : tail_(superblocks, threads) {
        result_ = std::async(std::launch::async, [this, work = std::move(work)] {
            const StripeTail::EndOnExit ended(tail_);
            return work([this] {
                tail_.superblock_done();
                if (cancelled_.load()) throw std::runtime_error("RYK: read ahead stopped");
            });
        });
    }

    ~BackgroundStripe() {
        cancelled_.store(true);
        if (result_.valid()) result_.wait();  // its error, if any, is nobody's
    }

    BackgroundStripe(const BackgroundStripe&) = delete;
    BackgroundStripe& operator=(const BackgroundStripe&) = delete;

    /// Waits until the work drains (fewer superblocks left than threads) or
    /// ends; false if it failed.
    bool wait_draining() { return tail_.wait(); }

    /// Waits for the end: the result, or the work's error rethrown.
    Result get() { return result_.get(); }

private:
    StripeTail tail_;
    std::atomic<bool> cancelled_{false};
    std::future<Result> result_;
};

}  // namespace ryk::core
