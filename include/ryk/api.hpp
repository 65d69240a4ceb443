// The file-level API: the operations and the records that cross the library's
// boundary. Every operation builds its own readers, writers, grids and threads
// and releases them before it returns, so any number of calls may run at once
// on different files. Failures are exceptions: std::invalid_argument for
// rejected options, std::runtime_error for I/O, GDAL and corrupt files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ryk/container.hpp"

namespace ryk::api {

/// Options of encode_file (analyze_file uses precision, num_threads and, for
/// the option check, pipeline_id).
struct EncodeOptions {
    double precision = 1.0;        ///< quantization step; > 0, >= 1 for the wavelet pipeline
    int32_t context_model = 0;     ///< 0 = simple, 1 = extended
    int32_t pipeline_id = 0;       ///< 0 = predictor, 1 = wavelet
    bool disable_quadtree = false; ///< fixed 64 x 64 blocks
    uint32_t num_threads = 0;      ///< 0 = one per hardware thread
};

/// Options of decode_file. All zero decodes the whole grid.
struct DecodeOptions {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;   ///< 0 together with height 0 = the whole grid
    uint32_t height = 0;
    uint32_t num_threads = 0;
};

struct EncodeResult {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t total_blocks = 0;
    std::map<uint32_t, uint32_t> predictor_counts;  ///< PredictorId -> blocks; empty for wavelet
    uint64_t output_bytes = 0;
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
};

struct VerifyResult {
    bool passed = false;
    std::string message;
    uint64_t blocks_checked = 0;
    uint64_t pixels_checked = 0;
    uint64_t mismatched_pixels = 0;
};

/// Reads band 1 of any raster GDAL opens, quantizes it at options.precision,
/// fills its NoData holes and codes it into the .ryk file `output` (created or
/// overwritten). Throws std::invalid_argument for rejected options (before
/// anything is opened), the raster reader's std::runtime_error (before the
/// output exists), "Failed to open file for writing: " + output, and a
/// worker's failure as std::runtime_error (the output then holds the
/// superblocks written before it). Thread-safe across calls.
EncodeResult encode_file(std::string const& input, std::string const& output, EncodeOptions const& options);

/// "0.1.0".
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

}  // namespace ryk::api
