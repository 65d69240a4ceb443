// The tail of a band of superblocks decoded on worker threads: once fewer
// superblocks are left than threads, some thread has nothing left to take,
// and the next band may start on it instead of waiting for the band's last
// superblocks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>

namespace ryk::api::detail {

class BandTail {
public:
    /// A band of `superblocks` superblocks on `threads` threads; one with
    /// fewer superblocks than threads leaves threads idle from its start.
    BandTail(uint32_t superblocks, uint32_t threads)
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

    /// The band ended, with an error or without.
    void end(bool failed) {
        std::lock_guard lock(mutex_);
        draining_ = true;
        failed_ = failed;
        draining_cv_.notify_all();
    }

    /// Waits until the band drains or ends; false if it failed.
    bool wait() {
        std::unique_lock lock(mutex_);
        draining_cv_.wait(lock, [this] { return draining_; });
        return !failed_;
    }

    /// Ends the band when the work that decodes it leaves its scope,
    /// as failed when it leaves by an exception.
    class EndOnExit {
    public:
        explicit EndOnExit(BandTail& tail) : tail_(tail) {}
        ~EndOnExit() { tail_.end(std::uncaught_exceptions() > exceptions_); }
        EndOnExit(const EndOnExit&) = delete;
        EndOnExit& operator=(const EndOnExit&) = delete;

    private:
        BandTail& tail_;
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

}  // namespace ryk::api::detail
