// The C interface of the WebAssembly decoder, called from JavaScript
// (web/decoder.js). JavaScript fetches byte ranges and hands them over; this
// side opens the file from its directory bytes and decodes regions, on one
// thread, into a caller's float buffer.
//
// A handle is one open file. Functions that can fail return 0 on success and
// 1 on failure, when ryk_file_error gives the library's message ("Corrupt
// RYK: block CRC32 mismatch", ...): no exception crosses into JavaScript.
// Offsets and sizes of the file travel as doubles, JavaScript's numbers,
// exact up to 2^53.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <emscripten/emscripten.h>
#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

#include "api/blocks.hpp"
#include "fetched_ranges.hpp"
#include "coding/coding.hpp"
#include "ryk/container.hpp"
#include "ryk/terrain.hpp"

namespace {

struct RykWebFile {
    std::shared_ptr<ryk::web::FetchedRanges> source;
    std::unique_ptr<ryk::container::RykReader> reader;
    std::vector<std::shared_ptr<ryk::container::RykReader>> overviews;  ///< opened on first use
    std::string error;
};

// A JavaScript number that must be a whole byte count or offset of the file.
uint64_t byte_count(double v) {
    if (!(v >= 0 && v <= 9007199254740992.0) || std::floor(v) != v)
        throw std::invalid_argument("byte offsets and sizes must be whole numbers from 0 to 2^53");
    return static_cast<uint64_t>(v);
}

template <class F>
int guarded(RykWebFile* file, F&& body) {
    try {
        body();
        file->error.clear();
        return 0;
    } catch (const std::exception& e) {
        file->error = e.what();
    } catch (...) {
        file->error = "unknown failure in the decoder";
    }
    return 1;
}

}  // namespace

extern "C" {

/// A file of `file_size` bytes named `name` (a URL, for messages); null when
/// the size is no byte count. Free it with ryk_file_destroy.
EMSCRIPTEN_KEEPALIVE RykWebFile* ryk_file_create(double file_size, const char* name) {
    try {
        auto file = std::make_unique<RykWebFile>();
        file->source = std::make_shared<ryk::web::FetchedRanges>(byte_count(file_size), name ? name : "");
        return file.release();
    } catch (...) {
        return nullptr;
    }
}

EMSCRIPTEN_KEEPALIVE void ryk_file_destroy(RykWebFile* file) { delete file; }

/// The message of the last failure of `file`, empty after a success. Valid
/// until the next call on `file`.
EMSCRIPTEN_KEEPALIVE const char* ryk_file_error(const RykWebFile* file) { return file->error.c_str(); }

/// Copies `size` bytes that are the file's bytes at `offset`.
EMSCRIPTEN_KEEPALIVE int ryk_file_add_range(RykWebFile* file, double offset, const uint8_t* bytes, double size) {
    return guarded(file, [&] {
        file->source->add(byte_count(offset), std::span<const uint8_t>(bytes, static_cast<std::size_t>(byte_count(size))));
    });
}

/// Forgets every byte range added (after opening, and after each decode).
EMSCRIPTEN_KEEPALIVE void ryk_file_clear_ranges(RykWebFile* file) { file->source->clear(); }

/// Opens the file from the ranges added: the first min(64 KiB, size) bytes
/// (longer when the WKT is) and the index, from `index_offset` to the end.
/// Fails with the reader's messages ("Invalid RYK magic signature", "Corrupt
/// RYK: header checksum mismatch", ...) or a read error naming a range that
/// was not added.
EMSCRIPTEN_KEEPALIVE int ryk_file_open(RykWebFile* file) {
    return guarded(file, [&] {
        file->reader.reset();
        file->overviews.clear();
        file->reader = std::make_unique<ryk::container::RykReader>(file->source);
        file->overviews.resize(file->reader->extension.overviews.size());
    });
}

/// Decodes the region (x, y, width, height) of overview `level` (-1 for the
/// full grid, 0 for the first overview) into `out`, width x height floats
/// row by row: elevation = value x precision (in binary64, then rounded to
/// binary32), NaN for NoData and for pixels past the grid's right or bottom
/// edge. The region must start inside the grid. The blocks of every
/// superblock it meets must have been added. Fails with the decoder's
/// messages ("Corrupt RYK: block CRC32 mismatch", ...).
EMSCRIPTEN_KEEPALIVE int ryk_file_decode(RykWebFile* file, int level, int x, int y, int width, int height,
                                         float* out) {
    return guarded(file, [&] {
        if (!file->reader) throw std::logic_error("the file is not open");
        ryk::container::RykReader* reader = file->reader.get();
        if (level >= 0) {
            if (static_cast<std::size_t>(level) >= file->overviews.size())
                throw std::invalid_argument("overview " + std::to_string(level) + " does not exist: the file has " +
                                            std::to_string(file->overviews.size()));
            auto& opened = file->overviews[static_cast<std::size_t>(level)];
            if (!opened) opened = file->reader->overview(static_cast<std::size_t>(level));
            reader = opened.get();
        }
        const auto& header = reader->header;
        if (x < 0 || y < 0 || width <= 0 || height <= 0 || static_cast<uint32_t>(x) >= header.width ||
            static_cast<uint32_t>(y) >= header.height || x > std::numeric_limits<int>::max() - width ||
            y > std::numeric_limits<int>::max() - height)
            throw std::invalid_argument("region (" + std::to_string(x) + ", " + std::to_string(y) + ", " +
                                        std::to_string(width) + ", " + std::to_string(height) +
                                        ") lies outside the " + std::to_string(header.width) + " x " +
                                        std::to_string(header.height) + " grid");
        ryk::terrain::IntGrid grid;
        grid.width = static_cast<uint32_t>(width);
        grid.height = static_cast<uint32_t>(height);
        const std::size_t pixels = std::size_t{grid.width} * grid.height;
        grid.values.assign(pixels, 0);
        grid.nodata_mask.assign(pixels, 0);
        ryk::api::detail::decode_blocks(*reader, grid, x, y, width, height, 1);

        const std::size_t inside_w = std::min<std::size_t>(grid.width, header.width - static_cast<uint32_t>(x));
        const std::size_t inside_h = std::min<std::size_t>(grid.height, header.height - static_cast<uint32_t>(y));
        const double precision = header.precision;
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // Row by row without a test on the edges inside, so that the compiler
        // converts several pixels per SIMD instruction.
        for (std::size_t r = 0; r < grid.height; ++r) {
            float* to = out + r * grid.width;
            std::size_t c = 0;
            if (r < inside_h) {
                const int32_t* values = grid.values.data() + r * grid.width;
                const uint8_t* mask = grid.nodata_mask.data() + r * grid.width;
#if defined(__wasm_simd128__)
                // Four pixels an iteration, each rounding as the loop below does.
                const v128_t scale = wasm_f64x2_splat(precision);
                const v128_t nans = wasm_f32x4_splat(nan);
                for (; c + 4 <= inside_w; c += 4) {
                    const v128_t v = wasm_v128_load(values + c);
                    const v128_t low = wasm_f64x2_mul(wasm_f64x2_convert_low_i32x4(v), scale);
                    const v128_t high =
                        wasm_f64x2_mul(wasm_f64x2_convert_low_i32x4(wasm_i32x4_shuffle(v, v, 2, 3, 0, 1)), scale);
                    const v128_t elevations = wasm_i32x4_shuffle(wasm_f32x4_demote_f64x2_zero(low),
                                                                 wasm_f32x4_demote_f64x2_zero(high), 0, 1, 4, 5);
                    // Each mask byte widened to a lane: all ones where NoData.
                    const v128_t widened = wasm_u32x4_extend_low_u16x8(wasm_u16x8_extend_low_u8x16(
                        wasm_v128_load32_zero(mask + c)));
                    const v128_t nodata = wasm_i32x4_ne(widened, wasm_i32x4_splat(0));
                    wasm_v128_store(to + c, wasm_v128_bitselect(nans, elevations, nodata));
                }
#endif
                for (; c < inside_w; ++c) {
                    const auto elevation = static_cast<float>(static_cast<double>(values[c]) * precision);
                    to[c] = mask[c] != 0 ? nan : elevation;
                }
            }
            std::fill(to + c, to + grid.width, nan);
        }
    });
}

}  // extern "C"
