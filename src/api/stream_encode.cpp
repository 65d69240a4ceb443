// Compact files are coded as a stream: the source is read through GDAL one
// stripe at a time, each stripe quantized and its superblocks
// coded on the worker threads, and the blocks written as they come. The
// compact model codes no value under the NoData mask, so nothing needs the
// whole grid (no inpainting), and the file equals the in-memory encode's.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/partial_file.hpp"
#include "core/clock.hpp"
#include "api/codec_paths.hpp"
#include "api/stripe_assembly.hpp"
#include "core/background_stripe.hpp"
#include "ryk/api.hpp"
#include "compact/compact.hpp"
#include "ryk/container.hpp"
#include "ryk/io.hpp"

namespace ryk::api {
namespace {

constexpr uint32_t kStripe = core::kSuperblockSize;
constexpr uint32_t kReadRows = 256;  // rows per GDAL read: half a stripe of doubles in memory

using core::ms_between;

uint32_t stripes_of(uint32_t height) { return core::superblocks_along(height); }

void check_compact(EncodeOptions const& options) {
    detail::check_encode_options(options);
    if (options.context_model != compact::kContextModel)
        throw std::invalid_argument("streamed encodes code the compact model only");
}

// Stripe `stripe` of the raster open in `reader`, quantized into `grid` (reused);
// returns the NaN and infinite samples it made NoData.
uint64_t read_stripe(io::QuantizingReader& reader, uint32_t stripe, terrain::IntGrid& grid) {
    const uint32_t width = reader.info().width, height = reader.info().height;
    if (stripe >= stripes_of(height)) throw std::invalid_argument("stripe " + std::to_string(stripe) + " lies outside the raster");
    const uint32_t first = stripe * kStripe, rows = std::min(kStripe, height - first);
    grid.width = width;
    grid.height = rows;
    grid.values.resize(std::size_t{width} * rows);
    grid.nodata_mask.resize(std::size_t{width} * rows);
    const uint64_t nonfinite_before = reader.nonfinite_so_far();
    for (uint32_t r = 0; r < rows; r += kReadRows) {
        const std::size_t at = std::size_t{r} * width;
        reader.read(first + r, std::min(kReadRows, rows - r), grid.values.data() + at, grid.nodata_mask.data() + at);
    }
    return reader.nonfinite_so_far() - nonfinite_before;
}

// Superblocks finished so far, reported from the workers under a lock.
struct ProgressCount {
    ProgressCount(ryk::ProgressCallback const& c, uint32_t of) : callback(c), total(of) {}
    ryk::ProgressCallback const& callback;
    uint32_t total;
    uint32_t done = 0;
    std::mutex mutex;
};

// The superblocks of stripe `stripe`, read into `grid`, coded on `threads` workers
// (each finished superblock reported to `progress` when given, and to
// `superblock_done`, when given, from the worker).
CodedStripe code_grid(terrain::IntGrid const& grid, uint32_t stripe, uint64_t nonfinite, unsigned threads,
                    CompactTune tune, ProgressCount* progress = nullptr,
                    std::function<void()> const& superblock_done = {}) {
    const uint32_t width = grid.width, first = stripe * kStripe;
    CodedStripe coded;
    coded.stripe = stripe;
    coded.nonfinite_nodata = nonfinite;
    const uint32_t columns = core::superblocks_along(width);
    coded.blocks.resize(columns);
    compact::code_superblocks(grid, threads, [&](container::RykWriter::PendingBlock&& block, double) {
        const uint32_t index = block.superblock;
        block.y = first;
        block.superblock = stripe * columns + index;
        coded.blocks[index] = std::move(block);
        if (progress != nullptr && progress->callback) {
            std::lock_guard lock(progress->mutex);
            progress->callback(++progress->done, progress->total);
        }
        if (superblock_done) superblock_done();
    }, tune);
    return coded;
}

CodedStripe code_stripe(io::QuantizingReader& reader, uint32_t stripe, unsigned threads, CompactTune tune,
                    terrain::IntGrid& grid) {
    const uint64_t nonfinite = read_stripe(reader, stripe, grid);
    if (reader.out_of_range()) return CodedStripe{stripe, {}, nonfinite};  // refused at finish(); no point coding it
    return code_grid(grid, stripe, nonfinite, threads, tune);
}

// The header of a compact file of this source: its NoData value as declared.
container::RykHeader stream_header(io::RasterInfo const& info, EncodeOptions const& options, bool nodata_nan) {
    terrain::IntGrid shape;
    shape.width = info.width;
    shape.height = info.height;
    std::optional<double> nodata = info.nodata;
    if (!nodata && nodata_nan) nodata = std::numeric_limits<double>::quiet_NaN();
    return detail::make_header(shape, detail::Georeferencing{info.transform, nodata, info.wkt_projection}, options);
}

}  // namespace

std::vector<CodedStripe> encode_stripes(std::string const& input, uint32_t first_stripe, uint32_t count,
                                    EncodeOptions const& options) {
    check_compact(options);
    io::QuantizingReader reader(input, options.precision);
    std::vector<CodedStripe> stripes;
    terrain::IntGrid grid;
    const uint32_t total = stripes_of(reader.info().height);
    if (first_stripe >= total || count > total - first_stripe)
        throw std::invalid_argument("stripes " + std::to_string(first_stripe) + " + " + std::to_string(count) +
                                    " lie outside the raster's " + std::to_string(total) + " stripes");
    for (uint32_t b = first_stripe; b < first_stripe + count; ++b)
        stripes.push_back(code_stripe(reader, b, options.num_threads, options.tune, grid));
    reader.finish();  // throws for a value that does not fit
    return stripes;
}

struct StripeWriter::State {
    std::string output;
    std::unique_ptr<core::PartialFile> file;
    EncodeOptions options;
    io::RasterInfo info;
    container::RykHeader header;
    std::unique_ptr<container::RykWriter> writer;
    uint32_t stripes = 0;
    uint32_t written = 0;
    uint64_t nonfinite = 0;
    uint32_t blocks = 0;
    bool finished = false;
};

StripeWriter::StripeWriter(std::string const& input, std::string const& output, EncodeOptions const& options)
    : StripeWriter(io::QuantizingReader(input, options.precision).info(), output, options) {}

StripeWriter::StripeWriter(io::RasterInfo const& info, std::string const& output, EncodeOptions const& options)
    : state_(std::make_unique<State>()) {
    check_compact(options);
    State& s = *state_;
    s.output = output;
    s.options = options;
    s.info = info;
    s.stripes = stripes_of(s.info.height);
    s.header = stream_header(s.info, options, false);
    // A directory under the output's name would only fail the rename at the
    // end, after all the coding: refuse it now, as a direct write would.
    std::error_code ec;
    if (std::filesystem::is_directory(output, ec)) throw std::runtime_error("Failed to open file for writing: " + output);
    s.file = std::make_unique<core::PartialFile>(output);
    try {
        s.writer = std::make_unique<container::RykWriter>(s.file->path(), s.header);
    } catch (const std::runtime_error& e) {
        // The message names the file the user asked for, not the partial one.
        throw std::runtime_error(s.file->naming_final(e.what()));
    }
}

StripeWriter::~StripeWriter() { abort(); }

void StripeWriter::abort() noexcept {
    if (!state_ || state_->finished) return;
    state_->finished = true;
    try {
        state_->writer.reset();  // finalizes the partial file, which goes next
    } catch (...) {
    }
    state_->file->discard();
}

io::RasterInfo const& StripeWriter::raster_info() const noexcept { return state_->info; }

uint32_t StripeWriter::stripe_count() const noexcept { return state_->stripes; }

void StripeWriter::write(CodedStripe stripe) {
    State& s = *state_;
    if (s.finished) throw std::runtime_error("Cannot write to finalized RYK file");
    if (stripe.stripe >= s.stripes) throw std::invalid_argument("stripe " + std::to_string(stripe.stripe) + " lies outside the raster");
    s.nonfinite += stripe.nonfinite_nodata;
    for (auto& block : stripe.blocks) {
        const uint32_t index = block.superblock;
        std::vector<container::RykWriter::PendingBlock> one;
        one.push_back(std::move(block));
        s.writer->write_superblock(index, std::move(one));
        ++s.blocks;
    }
    ++s.written;
}

EncodeResult StripeWriter::finish() {
    State& s = *state_;
    if (s.finished) throw std::runtime_error("Cannot write to finalized RYK file");
    if (s.written != s.stripes)
        throw std::runtime_error("Incomplete encode: " + std::to_string(s.written) + " of " +
                                 std::to_string(s.stripes) + " stripes written");
    s.writer->finalize();
    s.writer.reset();
    if (s.nonfinite != 0 && !s.info.nodata) {
        // NaN or infinities turned up without a declared NoData value: the
        // header records NaN, which makes it 8 bytes longer. Rewriting the
        // blocks behind the longer header gives the in-memory encode's file.
        const container::RykHeader header = stream_header(s.info, s.options, true);
        const std::string rewritten = s.output + ".ryk-partial2";
        {
            container::RykReader reader(s.file->path());
            container::RykWriter writer(rewritten, header);
            std::vector<uint8_t> bytes;
            uint32_t index = 0;
            for (auto const& entry : reader.entries) {
                container::RykWriter::PendingBlock block;
                block.x = entry.x;
                block.y = entry.y;
                block.width = entry.width;
                block.height = entry.height;
                block.data = reader.read_block(entry);
                if (!reader.extension.values.empty()) block.values = reader.extension.values[index];
                std::vector<container::RykWriter::PendingBlock> one;
                one.push_back(std::move(block));
                writer.write_superblock(index++, std::move(one));
            }
            writer.finalize();
        }
        std::filesystem::remove(s.file->path());
        std::filesystem::rename(rewritten, s.file->path());
    }
    s.file->commit();
    s.finished = true;

    EncodeResult result;
    result.width = s.info.width;
    result.height = s.info.height;
    result.total_blocks = s.blocks;
    result.nonfinite_nodata = s.nonfinite;
    std::error_code ec;
    const auto size = std::filesystem::file_size(s.output, ec);
    result.output_bytes = ec ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(size);
    return result;
}

namespace {

// The streamed encode of the raster open in `reader` into `output`; `info`
// receives the reader's final record.
EncodeResult stream_encode(io::QuantizingReader& reader, std::string const& output, EncodeOptions const& options,
                           ryk::ProgressCallback const& progress, io::RasterInfo& info,
                           core::Clock::time_point t0) {
    info = reader.info();
    StripeWriter writer(info, output, options);
    const uint32_t stripes = writer.stripe_count();
    const uint32_t columns = core::superblocks_along(info.width);
    const uint32_t superblocks = stripes * columns;
    // GDAL reads stripe b + 1 on a thread of its own while the workers code
    // stripe b, and stripe b + 1's coding starts on the threads that stripe
    // b's last superblocks leave idle (a stripe of a few superblocks would
    // leave a thread idle at each stripe's end): three stripe grids, used in
    // turn, the one read while the other two are coded.
    terrain::IntGrid grids[3];
    ProgressCount count(progress, superblocks);
    auto read_async = [&](uint32_t b) {
        return std::async(std::launch::async, [&reader, &grids, b] { return read_stripe(reader, b, grids[b % 3]); });
    };
    std::future<uint64_t> next = stripes > 0 ? read_async(0) : std::future<uint64_t>{};
    using Coding = core::BackgroundStripe<CodedStripe>;
    // Stripe b, once read, coding; then stripe b + 1 reading. Null for a
    // stripe with a value the precision cannot hold: it is refused at the
    // end, and the reads go on for finish()'s message.
    auto start = [&](uint32_t b) -> std::unique_ptr<Coding> {
        const uint64_t nonfinite = next.get();
        const bool refused = reader.out_of_range();  // asked before the reader is busy again
        if (b + 1 < stripes) next = read_async(b + 1);
        if (refused) return nullptr;
        return std::make_unique<Coding>(columns, core::worker_threads(options.num_threads),
                                        [&, b, nonfinite](Coding::SuperblockDone const& done) {
                                            return code_grid(grids[b % 3], b, nonfinite, options.num_threads,
                                                             options.tune, &count, done);
                                        });
    };
    const auto coding_start = core::Clock::now();
    std::unique_ptr<Coding> coding = stripes > 0 ? start(0) : nullptr;
    for (uint32_t b = 0; b < stripes; ++b) {
        // Stripe b + 1 starts once stripe b drains (stripe b - 1 is done, and
        // its grid takes stripe b + 2's read); after an error, the error
        // comes first.
        std::unique_ptr<Coding> ahead;
        if (b + 1 < stripes && (coding == nullptr || coding->wait_draining())) ahead = start(b + 1);
        if (coding != nullptr) writer.write(coding->get());
        coding = std::move(ahead);
    }
    const double coding_ms = ms_between(coding_start, core::Clock::now());
    info = reader.finish();  // throws for a value that does not fit; the writer then removes its file
    EncodeResult result = writer.finish();
    result.time_entropy_ms = coding_ms;
    result.time_load_ms = 0.0;  // the reads overlap the coding: no load time of their own
    result.time_total_ms = ms_between(t0, core::Clock::now());
    return result;
}

}  // namespace

EncodeResult encode_dataset(GDALDatasetH source, std::string const& output, EncodeOptions const& options,
                            ryk::ProgressCallback const& progress) {
    const auto t0 = core::Clock::now();
    check_compact(options);
    io::QuantizingReader reader(source, options.precision);
    io::RasterInfo info;
    return stream_encode(reader, output, options, progress, info, t0);
}

namespace detail {

EncodeResult encode_file_streamed(std::string const& input, std::string const& output, EncodeOptions const& options,
                                  ryk::ProgressCallback const& progress, io::RasterInfo& info) {
    const auto t0 = core::Clock::now();
    check_compact(options);
    io::QuantizingReader reader(input, options.precision);
    return stream_encode(reader, output, options, progress, info, t0);
}

}  // namespace detail
}  // namespace ryk::api
