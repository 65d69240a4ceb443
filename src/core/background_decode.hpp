// A decode running on worker threads in the background, started before the
// reader asks for its result: the one way the library, the Python module and
// the GDAL driver read ahead.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <stdexcept>
#include <utility>

#include "core/superblocks.hpp"

namespace ryk::core {

/// Runs a decode of `superblocks` superblocks on `threads` workers, from a
/// thread of its own. The decode is handed a function to call once per
/// decoded superblock (from any worker, one call at a time): it tracks the
/// tail, so that wait_draining() returns once fewer superblocks are left than
/// threads and the next decode may start on the idle ones, and it throws
/// "RYK: read ahead stopped" once the decode is cancelled. Destroying it
/// cancels the decode and waits for its workers. Not copyable or movable:
/// hold it by pointer.
template <typename Result>
class BackgroundDecode {
public:
    using SuperblockDone = std::function<void()>;
    using Decode = std::function<Result(SuperblockDone const& superblock_done)>;

    BackgroundDecode(uint32_t superblocks, unsigned threads, Decode decode) : tail_(superblocks, threads) {
        result_ = std::async(std::launch::async, [this, decode = std::move(decode)] {
            const StripeTail::EndOnExit ended(tail_);
            return decode([this] {
                tail_.superblock_done();
                if (cancelled_.load()) throw std::runtime_error("RYK: read ahead stopped");
            });
        });
    }

    ~BackgroundDecode() {
        cancelled_.store(true);
        if (result_.valid()) result_.wait();  // its error, if any, is nobody's
    }

    BackgroundDecode(const BackgroundDecode&) = delete;
    BackgroundDecode& operator=(const BackgroundDecode&) = delete;

    /// Waits until the decode drains (fewer superblocks left than threads) or
    /// ends; false if it failed.
    bool wait_draining() { return tail_.wait(); }

    /// Waits for the end: the result, or the decode's error rethrown.
    Result get() { return result_.get(); }

private:
    StripeTail tail_;
    std::atomic<bool> cancelled_{false};
    std::future<Result> result_;
};

}  // namespace ryk::core
