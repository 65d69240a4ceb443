#include "core/region_decoder.hpp"
#include "api/blocks.hpp"
#include "api/region_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ryk::api {

void advise_large_buffer([[maybe_unused]] void* data, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kPage = 4096;
    if (data == nullptr || bytes < (std::size_t{4} << 20)) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = (begin + bytes) & ~(kPage - 1);
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);  // a hint: errors ignored
#endif
}

}  // namespace ryk::api

namespace ryk::api::detail {
namespace {

constexpr uint32_t kSuperblock = core::kSuperblockSize;

// The decoder takes the region as int, and the superblock scheduler adds up
// to 511 to its ends in 32-bit arithmetic: both hold below 2^31. A grid holds
// fewer than 2^32 pixels.
void check_region(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    constexpr uint64_t kMaxEnd = std::numeric_limits<int32_t>::max();
    if (uint64_t{x} + width > kMaxEnd || uint64_t{y} + height > kMaxEnd)
        throw std::invalid_argument("region must end at or before pixel 2147483647 (x + width, y + height)");
    if (uint64_t{width} * height >= (uint64_t{1} << 32))
        throw std::invalid_argument("region must hold fewer than 4294967296 pixels");
}

}  // namespace

void RegionReader::check_options(DecodeOptions const& options) {
    if ((options.width == 0) != (options.height == 0))
        throw std::invalid_argument("region must specify both width and height (or neither for the full grid)");
    if (options.width != 0) check_region(options.x, options.y, options.width, options.height);
}

namespace {

// The file's grid, or the overview level the options ask for.
std::shared_ptr<container::RykReader> grid_of(std::shared_ptr<container::RykReader> file, DecodeOptions const& options) {
    if (!options.overview) return file;
    const std::size_t levels = file->extension.overviews.size();
    if (*options.overview >= levels)
        throw std::invalid_argument("overview " + std::to_string(*options.overview) + " does not exist: the file has " +
                                    std::to_string(levels) + " overview level" + (levels == 1 ? "" : "s"));
    return file->overview(*options.overview);
}

}  // namespace

RegionReader::RegionReader(std::shared_ptr<container::RykReader> reader, DecodeOptions const& options)
    : reader_(grid_of(std::move(reader), options)),
      x_(options.x),
      y_(options.y),
      width_(options.width),
      height_(options.height),
      threads_(options.num_threads) {
    check_options(options);
    const uint32_t gw = reader_->header.width, gh = reader_->header.height;
    if (width_ == 0) {
        core::check_index_covers_grid(*reader_, (uint64_t{1} << 32) - 1);
        // The decoder addresses pixels with int: a longer side is no grid we write.
        constexpr uint32_t kMaxSide = std::numeric_limits<int32_t>::max();
        if (gw > kMaxSide || gh > kMaxSide)
            throw std::runtime_error("Corrupt RYK: grid of " + std::to_string(gw) + " x " + std::to_string(gh) +
                                     " pixels has a side longer than 2147483647 pixels");
        width_ = gw;
        height_ = gh;
        check_region(x_, y_, width_, height_);
    } else if (x_ >= gw || y_ >= gh) {
        throw std::invalid_argument("region (" + std::to_string(x_) + ", " + std::to_string(y_) + ", " +
                                    std::to_string(width_) + ", " + std::to_string(height_) + ") lies outside the " +
                                    std::to_string(gw) + " x " + std::to_string(gh) + " grid");
    }
    if (width_ != 0 && height_ != 0 && x_ < gw && y_ < gh) {
        const uint64_t right = std::min<uint64_t>(uint64_t{x_} + width_, gw);
        const uint64_t bottom = std::min<uint64_t>(uint64_t{y_} + height_, gh);
        const uint64_t cols = (right - 1) / kSuperblock - x_ / kSuperblock + 1;
        const uint64_t rows = (bottom - 1) / kSuperblock - y_ / kSuperblock + 1;
        superblock_cols_ = static_cast<uint32_t>(cols);
        superblocks_total_ = static_cast<uint32_t>(cols * rows);
    }
}

uint32_t RegionReader::stripe_end(uint32_t first) const noexcept {
    const uint64_t row = uint64_t{y_} + first;  // in the grid
    const uint64_t gh = reader_->header.height;
    uint64_t end = row < gh ? std::min<uint64_t>((row / kSuperblock + 1) * kSuperblock, gh) : row + kSuperblock;
    end -= y_;
    return static_cast<uint32_t>(std::min<uint64_t>(end, height_));
}

terrain::IntGrid RegionReader::decode_rows(uint32_t first, uint32_t count, ryk::ProgressCallback const& progress,
                                           core::PieceCallback const& piece) {
    if (uint64_t{first} + count > height_) throw std::invalid_argument("decode_rows: rows outside the region");
    terrain::IntGrid grid;
    grid.width = width_;
    grid.height = count;
    const std::size_t pixels = std::size_t{width_} * count;
    grid.values.assign(pixels, 0);
    grid.nodata_mask.assign(pixels, 0);

    // Pixels past the grid's right or bottom edge are NoData.
    const uint64_t gw = reader_->header.width, gh = reader_->header.height;
    const uint64_t inside_cols = x_ >= gw ? 0 : std::min<uint64_t>(width_, gw - x_);
    for (uint32_t r = 0; r < count; ++r) {
        uint8_t* mask = grid.nodata_mask.data() + std::size_t{r} * width_;
        const bool below = uint64_t{y_} + first + r >= gh;
        std::fill(mask + (below ? 0 : inside_cols), mask + width_, uint8_t{1});
    }

    // Counted over the whole region, under one lock: two stripes may report at once.
    ryk::ProgressCallback counted;
    if (progress)
        counted = [&](uint32_t, uint32_t) {
            std::lock_guard lock(progress_mutex_);
            progress(++superblocks_done_, superblocks_total_);
        };
    blocks_ += ryk::api::detail::decode_blocks(*reader_, grid, static_cast<int>(x_), static_cast<int>(y_ + first),
                                          static_cast<int>(width_), static_cast<int>(count), threads_, counted, piece);
    if (piece) {
        // What lies past the grid: the columns right of it, then the rows below it.
        const auto inside = static_cast<uint32_t>(inside_cols);
        const uint64_t row = uint64_t{y_} + first;
        const auto above = static_cast<uint32_t>(row >= gh ? 0 : std::min<uint64_t>(count, gh - row));
        if (inside < width_ && above > 0) piece(grid, inside, 0, width_ - inside, above);
        if (above < count) piece(grid, 0, above, width_, count - above);
    }
    return grid;
}

uint32_t RegionReader::stripe_superblocks(uint32_t first) const noexcept {
    // A stripe lies in one superblock row: it meets every column of the region,
    // or none where it lies below the grid.
    return uint64_t{y_} + first < reader_->header.height ? superblock_cols_ : 0;
}

uint32_t RegionReader::threads() const noexcept {
    return core::worker_threads(threads_);
}

StripePrefetcher::StripePrefetcher(RegionReader& region, ryk::ProgressCallback const& progress)
    : region_(region), progress_(progress), decoding_(start()) {}

StripePrefetcher::StripePrefetcher(RegionReader& region, ryk::ProgressCallback const& progress,
                               StripePiece const& piece)
    : region_(region), progress_(progress), piece_(&piece), decoding_(start()) {}

// A stripe still decoding is stopped and waited for by its own destructor.
StripePrefetcher::~StripePrefetcher() = default;

std::unique_ptr<StripePrefetcher::Stripe> StripePrefetcher::start() {
    if (next_first_ >= region_.height()) return nullptr;
    // Stripes of few superblocks (a narrow region) are decoded a few at a
    // time: each start has a cost, and threads idle at each end.
    const uint32_t first = next_first_;
    uint32_t end = region_.stripe_end(first), superblocks = region_.stripe_superblocks(first);
    for (uint32_t stripes = 1; end < region_.height() && stripes < kMostStripesAtOnce &&
                               superblocks < kSuperblocksPerThread * region_.threads();
         ++stripes) {
        superblocks += region_.stripe_superblocks(end);
        end = region_.stripe_end(end);
    }
    next_first_ = end;
    return std::make_unique<Stripe>(
        superblocks, region_.threads(), [this, first, end](Stripe::SuperblockDone const& done) {
            const ryk::ProgressCallback counted = [this, &done](uint32_t superblocks, uint32_t total) {
                done();
                if (progress_) progress_(superblocks, total);
            };
            core::PieceCallback piece;
            if (piece_ != nullptr && *piece_)
                piece = [this, first](terrain::IntGrid const& stripe, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
                    (*piece_)(first, stripe, x, y, w, h);
                };
            return std::pair{first, region_.decode_rows(first, end - first, counted, piece)};
        });
}

bool StripePrefetcher::next(uint32_t& first, terrain::IntGrid& stripe) {
    if (decoding_ == nullptr) return false;
    stripe = terrain::IntGrid{};  // the caller is done with it
    // Once this stripe's last superblocks are all taken, the next stripe starts
    // on the threads they leave idle; after an error, the error comes first.
    // (Should this stripe fail after all, the next one is stopped as next()
    // throws.)
    std::unique_ptr<Stripe> ahead;
    if (decoding_->wait_draining()) ahead = start();
    auto [row, rows] = decoding_->get();
    first = row;
    stripe = std::move(rows);
    decoding_ = std::move(ahead);
    return true;
}

}  // namespace ryk::api::detail
