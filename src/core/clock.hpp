// Wall-clock milliseconds for the timings an operation reports (never for
// anything that changes an output).
#pragma once

#include <chrono>

namespace ryk::core {

using Clock = std::chrono::steady_clock;

/// Milliseconds from `start` to `end`.
inline double ms_between(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

/// Milliseconds from `start` to now.
inline double ms_since(Clock::time_point start) { return ms_between(start, Clock::now()); }

}  // namespace ryk::core
