// The file-level API: the operations and the records that cross the library's
// boundary. Every operation builds its own readers, writers, grids and threads
// and releases them before it returns, so any number of calls may run at once
// on different files. Failures are exceptions: std::invalid_argument for
// rejected options, std::runtime_error for I/O, GDAL and corrupt files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ryk/analysis.hpp"
#include "ryk/container.hpp"
#include "ryk/io.hpp"
#include "ryk/models.hpp"
#include "ryk/progress.hpp"
#include "ryk/terrain.hpp"

namespace ryk::api {

/// Options of encode_file (analyze_file uses precision, num_threads and, for
/// the option check, pipeline_id).
struct EncodeOptions {
    double precision = 1.0;        ///< quantization step; > 0, >= 1 for the wavelet pipeline
    int32_t context_model = 0;     ///< 0 = simple, 1 = extended, 2 = compact (predictor pipeline only)
    int32_t pipeline_id = 0;       ///< 0 = predictor, 1 = wavelet
    bool disable_quadtree = false; ///< fixed 64 x 64 blocks
    uint32_t num_threads = 0;      ///< 0 = one per hardware thread
    /// Also write overview levels (compact model only): see add_overviews.
    bool overviews = false;
    /// The overviews' precision; 0 = the file's. At least the file's.
    double overview_precision = 0.0;
    /// Compact model only: decoding speed against size (see CompactTune
    /// and parse_tune).
    CompactTune tune = CompactTune::kBalanced;
};

/// The tune named "balanced", "small" or "fast"; std::invalid_argument
/// (tune must be "balanced", "small" or "fast", not "<name>") for any other name.
CompactTune parse_tune(std::string const& name);

/// Options of decode_file. All zero decodes the whole grid.
struct DecodeOptions {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;   ///< 0 together with height 0 = the whole grid
    uint32_t height = 0;
    uint32_t num_threads = 0;
    /// Read overview level k (0 = the first reduced level; the region is in
    /// that level's pixels) instead of the full-resolution grid.
    std::optional<uint32_t> overview = std::nullopt;
};

struct EncodeResult {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t total_blocks = 0;
    std::map<uint32_t, uint32_t> predictor_counts;  ///< PredictorId -> blocks; empty for wavelet
    uint64_t output_bytes = 0;
    uint64_t nonfinite_nodata = 0;  ///< NaN or infinite samples stored as NoData (not declared NoData by the source)
    double time_load_ms = 0.0;
    double time_quadtree_ms = 0.0;
    double time_entropy_ms = 0.0;
    double time_io_ms = 0.0;
    double time_total_ms = 0.0;
};

struct DecodeResult {
    uint32_t blocks_decoded = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct FileInfo {
    container::RykHeader header;
    std::vector<container::BlockIndexEntry> blocks;  ///< the whole index, in file order
    uint64_t block_count = 0;
    uint64_t total_payload_bytes = 0;
    /// Each block's value range, where the file records them (compact files
    /// written since version 0.2); empty otherwise.
    std::vector<container::BlockValues> values;
    /// The overview levels' sizes (width, height), finest first.
    std::vector<std::pair<uint32_t, uint32_t>> overviews;
};

/// The smallest sample type that holds every value of the file exactly
/// (terrain::smallest_exact_type of the whole grid), decided from the
/// directory's value ranges without decoding; none where the file records no
/// value ranges or they cannot tell.
std::optional<terrain::SampleType> directory_sample_type(FileInfo const& info);

struct VerifyResult {
    bool passed = false;
    std::string message;
    uint64_t blocks_checked = 0;
    uint64_t pixels_checked = 0;
    uint64_t mismatched_pixels = 0;  ///< pixels outside the bound, or NoData in one of file and source only
    double max_error = 0.0;          ///< largest |decoded - source| over pixels valid in both
};

/// Reads band 1 of any raster GDAL opens, quantizes it at options.precision,
/// fills its NoData holes and codes it into the .ryk file `output` (created or
/// overwritten). NaN and infinite samples are stored as NoData; a source
/// without a NoData value then gets NaN as the file's NoData value. Throws
/// std::invalid_argument for rejected options (before anything is opened)
/// and for a valid sample whose quantized value does not fit in int32 (before
/// the output exists), the raster reader's std::runtime_error (before the
/// output exists), "Failed to open file for writing: " + output, and a
/// worker's failure as std::runtime_error (the output then holds the
/// superblocks written before it). Thread-safe across calls.
EncodeResult encode_file(std::string const& input, std::string const& output, EncodeOptions const& options);
/// The same, reporting finished superblocks to `progress` (may be empty) and,
/// when `raster_info` is not null, filling it with what was learnt about the
/// raster (size, georeferencing, NoData value, statistics of valid pixels).
EncodeResult encode_file(std::string const& input, std::string const& output, EncodeOptions const& options,
                         ProgressCallback const& progress, io::RasterInfo* raster_info = nullptr);

/// Decodes the .ryk file `input`, whole (options.width and height 0) or the
/// region (x, y, width, height), into the single-band Float64 GeoTIFF `output`
/// (created or overwritten): valid pixels as value x precision, NoData pixels
/// as the file's NoData value, the origin moved to the region's corner.
/// Pixels of the region past the grid's right or bottom edge are NoData: they
/// carry the NoData value of region_nodata (the file's, else NaN), which the
/// GeoTIFF declares. The region streams: stripes of 512 rows are
/// decoded (on options.num_threads workers; a stripe starts once the one before
/// has no superblock left for a thread to take) and written in strips, so
/// memory holds a few superblock rows of the region's width whatever its
/// height. The GeoTIFF is written under `output` + ".ryk-partial" and renamed
/// to `output` once complete (written in place only when `output` exists and
/// is not a regular file, e.g. a device): a failure leaves no partial file and
/// keeps an earlier file of that name. Throws std::invalid_argument, before anything is opened, when
/// exactly one of width and height is 0 ("region must specify both width and
/// height (or neither for the full grid)"), when x + width or y + height
/// exceeds 2147483647, or when the region holds 2^32 pixels or more, and
/// after reading the header when the region holds no pixel of the grid
/// ("region (x, y, width, height) lies outside the W x H grid");
/// the container
/// reader's and decoder's std::runtime_error ("Corrupt RYK: ...") and the
/// GeoTIFF writer's. Thread-safe across calls.
DecodeResult decode_file(std::string const& input, std::string const& output, DecodeOptions const& options);
/// The same, reporting decoded superblocks to `progress` (may be empty), into
/// a GeoTIFF of `output_type` (see terrain::dequantize_rows_as). Another type
/// than Float64 is accepted only when terrain::require_fits accepts it for the
/// decoded region; otherwise its std::invalid_argument is thrown before the
/// output is created.
DecodeResult decode_file(std::string const& input, std::string const& output, DecodeOptions const& options,
                         ProgressCallback const& progress,
                         terrain::SampleType output_type = terrain::SampleType::float64);

/// Decodes the region of decode_file (same rules and errors) into the
/// quantized grid, without writing anything: values in precision steps and
/// the NoData mask (1 = NoData; also for the pixels past the grid's edge,
/// whose values are 0), width x height of the region. `header` and
/// `blocks_decoded` may be null; otherwise they receive the file header and
/// the number of blocks decoded.
terrain::IntGrid decode_grid(std::string const& input, DecodeOptions const& options,
                             container::RykHeader* header = nullptr, uint32_t* blocks_decoded = nullptr,
                             ProgressCallback const& progress = {});

/// A hint that the `bytes` bytes at `data` (4 MiB or more; smaller ranges are
/// left alone) are about to be written in full: on Linux, asks for huge pages
/// (as NumPy does for its own large arrays), which turns a page fault per
/// 4 KiB into one per 2 MiB. Does nothing elsewhere, never fails, never throws.
void advise_large_buffer(void* data, std::size_t bytes) noexcept;

/// Memory for the elevations of a decoded region: called once, with the
/// region's size, before anything is decoded; returns room for width x height
/// samples of the output type, row-major (at least that many bytes; a smaller
/// buffer is refused with std::invalid_argument "the elevation buffer holds
/// fewer than width x height samples"). It need not be initialised: a decode
/// that returns has written every sample (from its worker threads). The
/// memory stays the caller's.
using ElevationBuffer = std::function<std::span<std::byte>(uint32_t width, uint32_t height)>;

/// The region of decode_grid (same rules and errors) as elevations of `type`,
/// converted as terrain::dequantize_rows_as converts (NoData pixels as
/// region_nodata gives), straight into the memory `allocate` returns: stripes of
/// 512 rows decode on options.num_threads workers, each while the one
/// before is converted (and from the end of the one before's decoding, on the
/// threads it leaves idle), so beyond the output memory holds about two stripes of
/// the region's width, never the quantized region whole. A value or NoData
/// value that `type` cannot hold throws terrain::require_fits's
/// std::invalid_argument (the first in row order; the rows above it are then
/// converted already). `header` may be null; otherwise it receives the file
/// header. Thread-safe across calls.
void decode_elevations(std::string const& input, DecodeOptions const& options, terrain::SampleType type,
                       ElevationBuffer const& allocate, container::RykHeader* header = nullptr);
/// The same for .ryk content held in memory (decode_array's rules and errors).
void decode_array_elevations(std::span<const uint8_t> data, DecodeOptions const& options, terrain::SampleType type,
                             ElevationBuffer const& allocate, container::RykHeader* header = nullptr);

/// The NoData value of a decoded region: the file's, else NaN when the
/// region reaches past the grid's edge (those pixels are NoData), else none.
std::optional<double> region_nodata(container::RykHeader const& header, DecodeOptions const& options);

/// Encodes an in-memory raster (view.data: width * height doubles, row-major;
/// view.nodata, view.transform and view.wkt_projection stored as given) into
/// .ryk bytes: exactly the bytes encode_file writes for a source with the same
/// samples and georeferencing (same quantization through terrain::quantize,
/// same NoData handling, same coding). `result`, when not null, receives
/// encode_file's record (output_bytes the size returned, time_load_ms the
/// quantization). Throws the std::invalid_argument of validate_precision
/// before anything is read, the quantizer's errors (a null data pointer, a
/// grid of 2^32 pixels or more) and a worker's failure as std::runtime_error.
/// Thread-safe across calls.
std::vector<uint8_t> encode_array(TerrainView const& view, EncodeOptions const& options,
                                  EncodeResult* result = nullptr, ProgressCallback const& progress = {});

/// Overview levels of a compact file: level k + 1 has ceil(w / 2) x ceil(h / 2)
/// pixels of level k's w x h (level 0 the full grid), down to the first level
/// whose longer side is 512 pixels or less. A level pixel is the mean of the
/// valid full-resolution values below it (q x precision), quantized at the
/// levels' precision (round half away from zero); NoData where none is valid.
/// Levels are coded as compact superblocks after the full grid's blocks and
/// listed in the directory extension (docs/cloud-layout.md); the full grid's
/// blocks stay byte for byte as they were.
struct OverviewOptions {
    double precision = 0.0;     ///< 0 = the file's precision; otherwise at least it
    uint32_t num_threads = 0;   ///< 0 = one per hardware thread
};

/// Rewrites the compact file at `path` with overview levels (replacing any it
/// has) and the blocks' value ranges: written under `path` + ".ryk-partial"
/// and renamed over `path` once complete, so a failure leaves the file as it
/// was. Throws std::invalid_argument "overviews need the compact model
/// (context \"compact\")" for another model, "overview precision must be at
/// least the file's precision (<p>)" or validate_precision's errors, and the
/// reader's and decoder's errors. Returns the number of levels written.
uint32_t add_overviews(std::string const& path, OverviewOptions const& options = {});

/// The same for .ryk content held in memory: the bytes of the file with overviews.
std::vector<uint8_t> add_overviews_array(std::span<const uint8_t> data, OverviewOptions const& options = {});

/// A lean chunk: the compact blocks of `view` without the container (no
/// header, index or georeferencing; docs/cloud-layout.md, section 4), for
/// stores that keep those in their own metadata. Quantized as encode_array
/// quantizes (view.nodata and non-finite samples are NoData). Throws
/// validate_precision's and the quantizer's errors.
std::vector<uint8_t> encode_lean_chunk(TerrainView const& view, double precision, uint32_t num_threads = 1);
/// Whether `data` starts as a lean chunk does ("RYKC").
bool is_lean_chunk(std::span<const uint8_t> data);
/// The quantized grid of a lean chunk, at most max_width x max_height (the
/// chunk shape the store declares). Throws std::runtime_error "Corrupt RYK:
/// lean chunk ..." or the block decoder's "Corrupt RYK: ..." messages.
terrain::IntGrid decode_lean_chunk(std::span<const uint8_t> data, uint32_t max_width, uint32_t max_height);

/// Decodes .ryk content held in memory: the region rules and errors of
/// decode_grid ("Failed to open file for reading" aside, the same messages for
/// the same bytes). Thread-safe across calls; `data` is read in place and must
/// not change during the call.
terrain::IntGrid decode_array(std::span<const uint8_t> data, DecodeOptions const& options,
                              container::RykHeader* header = nullptr, uint32_t* blocks_decoded = nullptr);

/// Encodes band 1 of a dataset the caller holds open (GDAL's C handle: a MEM
/// or VRT dataset, the source a GDAL driver's CreateCopy receives) with the
/// compact model (options.context_model must be 2), streamed like
/// encode_file: a stripe of 512 rows read at a time, so memory holds about two
/// stripes of the raster's width, and the file equals encode_file's for a source
/// with the same samples and georeferencing. The dataset stays open and
/// GDAL's settings stay as the caller has them. `progress` (see
/// ProgressCallback) may throw to stop the encode, which then ends in
/// a std::runtime_error and removes the partial output. Errors as encode_file.
EncodeResult encode_dataset(GDALDatasetH source, std::string const& output, EncodeOptions const& options,
                            ProgressCallback const& progress = {});

/// With `tif` empty, reads every block of the .ryk file `path` and checks its
/// CRC-32, reporting the first corrupt block in the result (not thrown).
/// Otherwise decodes the whole file and compares each pixel with the sample
/// of `tif` itself: a valid pixel passes when it lies within half a precision
/// step of the sample (plus a few units in the last place of float64
/// arithmetic), a NoData pixel when the sample is NoData (the source's NoData
/// value, NaN or infinite). The message gives the bound and the largest error
/// on a pass; the count of failing pixels, the largest error and the first
/// failing pixel (column, row) on a failure.
/// Throws the container reader's errors on opening, and in compare mode the
/// decoder's and the raster reader's std::runtime_error. Thread-safe across calls.
VerifyResult verify_file(std::string const& path, std::string const& tif);

/// The library version, e.g. "0.2.0".
const char* version();

/// The option check of encode_file and analyze_file. Throws
/// std::invalid_argument "precision must be > 0" (zero, negative or NaN),
/// "wavelet pipeline requires precision >= 1.0", or "precision too small:
/// 1 / precision must fit in a 32-bit integer" (below about 4.66e-10, where
/// the quotient/remainder split has no usable divisor).
void validate_precision(int32_t pipeline_id, double precision);

/// Reads a file's header and block index; no payload is read or checked.
/// Throws the std::runtime_error of the container reader.
FileInfo info_file(std::string const& path);

/// One block of a file: its index entry and how its first bytes say it is
/// coded.
struct BlockSummary {
    container::BlockIndexEntry entry;
    /// Predictor pipeline with the simple or extended context model: the name
    /// of the block's predictor ("Left"); compact model: its block format
    /// (compact::describe_block); wavelet pipeline: "wavelet".
    std::string coding;
};

/// Reads every block of the .ryk file `path` (CRC-checked) and summarises it,
/// in file order; memory holds one block at a time. Throws the container
/// reader's std::runtime_error, "Corrupt RYK: empty block" for a block of no
/// bytes and "Corrupt RYK: unknown predictor id <n>" or compact::describe_block's
/// errors for a block whose first bytes name no coding. Thread-safe across calls.
std::vector<BlockSummary> block_summaries(std::string const& path);

/// Reads band 1 of the raster at `path` quantized at options.precision (NoData
/// flagged and inpainted), runs the encoder's selection pipeline over it on
/// options.num_threads workers and returns the decision report (its `source`
/// is `path`); nothing is written. options.pipeline_id only feeds the option
/// check (the analysis always looks at the predictor pipeline with the simple
/// context model and the quadtree); context_model and disable_quadtree are ignored. `load_ms`
/// and `analyze_ms` may be null; otherwise they receive the milliseconds spent
/// reading and analysing. Throws the std::invalid_argument of
/// validate_precision before anything is opened, the raster reader's
/// std::runtime_error, and a worker's failure as std::runtime_error.
/// Thread-safe across calls; the report is the same for any thread count.
analyzer::AnalysisReport analyze_file(std::string const& path, EncodeOptions const& options,
                                      analyzer::AnalyzerOptions const& analyzer_options, double* load_ms,
                                      double* analyze_ms);

}  // namespace ryk::api
