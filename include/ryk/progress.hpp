// Progress reports of long operations.
#pragma once

#include <cstdint>
#include <functional>

namespace ryk {

/// Progress of a long operation: called with the number of superblocks (or
/// stripes) finished so far and their total, once per finished one, under a
/// lock (never concurrently with itself), from a worker thread. It may throw
/// to stop the operation, which then ends in that error and leaves no partial
/// output behind.
using ProgressCallback = std::function<void(uint32_t done, uint32_t total)>;

}  // namespace ryk
