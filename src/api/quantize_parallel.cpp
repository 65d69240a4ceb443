// Quantization of an in-memory raster on the worker threads: the same grid
// as terrain::quantize_pixels, sample for sample, in a fraction of the time
// (on a 92-megapixel raster it is a tenth of a one-thread compact encode).
#include <algorithm>
#include <cstddef>
#include <mutex>

#include "api/codec_paths.hpp"
#include "coding/coding.hpp"
#include "terrain/grid_limits.hpp"
#include "terrain/quantize_kernel.hpp"

namespace ryk::api::detail {
namespace {

// Below this many samples one thread is as fast as starting more.
constexpr std::size_t kParallelSamples = std::size_t{1} << 20;

}  // namespace

terrain::IntGrid quantize_pixels(TerrainView const& view, double precision, uint64_t* nonfinite_nodata,
                                 unsigned threads) {
    const std::size_t n = std::size_t{view.width} * view.height;
    const unsigned workers = core::worker_threads(threads);
    // Small rasters, one thread, and every refusal (empty or oversized view,
    // no data) take the one-thread path, whose checks and messages stay the
    // only ones.
    if (workers == 1 || n < kParallelSamples || view.data == nullptr ||
        !terrain::detail::grid_fits(view.width, view.height))
        return terrain::quantize_pixels(view, precision, nonfinite_nodata);

    terrain::IntGrid grid;
    grid.width = view.width;
    grid.height = view.height;
    grid.values.resize(n);
    grid.nodata_mask.resize(n);
    const double reciprocal = 1.0 / precision;  // the same product as the one-thread path
    const terrain::detail::NodataTest nodata(view.nodata);
    std::mutex mutex;
    uint64_t nonfinite = 0;
    bool out_of_range = false;
    const unsigned side = core::kSuperblockSize;
    core::parallel_for_superblocks(view.width, view.height, 0, 0, view.width, view.height, side, workers,
                                     [&](core::SuperblockNext const& next) {
        uint64_t my_nonfinite = 0;
        bool my_out = false;
        while (const auto task = next()) {
            const unsigned sx = task->x, sy = task->y, w = task->width, h = task->height;
            [[maybe_unused]] const unsigned index = task->index;
            for (unsigned y = sy; y < sy + h; ++y) {
                const std::size_t at = std::size_t{y} * view.width + sx;
                const auto report = terrain::detail::quantize_span(view.data + at, w, reciprocal, nodata,
                                                                   grid.values.data() + at,
                                                                   grid.nodata_mask.data() + at);
                my_nonfinite += report.nonfinite_nodata;
                my_out = my_out || report.out_of_range;
            }
        }
        std::lock_guard lock(mutex);
        nonfinite += my_nonfinite;
        out_of_range = out_of_range || my_out;
    });
    // The one-thread path finds the first offending sample and throws its message.
    if (out_of_range) return terrain::quantize_pixels(view, precision, nonfinite_nodata);
    if (nonfinite_nodata != nullptr) *nonfinite_nodata = nonfinite;
    return grid;
}

}  // namespace ryk::api::detail
