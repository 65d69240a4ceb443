// Entropy coding and the superblock pipeline: per-run coding parameters,
// bit streams, adaptive frequency tables, the arithmetic coder, the context
// model and residual streams, superblock scheduling, encoder and decoder.
//
// Everything from BitWriter to decode_stream is part of the .ryk bitstream:
// a coded block is a byte string written most significant bit first, and the
// arithmetic coder, the models and their adaptation must stay bit-identical
// on both sides. None of these objects is shared between threads; each worker
// owns its own models, coder and bit streams.
#pragma once

#include <array>
#include <bit>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "core/region_decoder.hpp"
#include "core/superblocks.hpp"
#include "ryk/models.hpp"
#include "ryk/progress.hpp"
#include "ryk/terrain.hpp"

namespace ryk::coding {

using ryk::CompactTune;

/// The per-run coding parameters every coding stage reads. Trivially copyable;
/// built once per run and never written afterwards.
struct CodingParameters {
    double precision = 1.0;
    int32_t context_model = 0;  ///< exactly 1 selects the extended context model
    int32_t pipeline_id = 0;    ///< 1 = wavelet pipeline, 0 = predictor pipeline
    bool disable_quadtree = false;
    uint32_t num_threads = 0;   ///< 0 = one worker per hardware thread
    bool fractional_precision = false;  ///< precision < 1: quotient and remainder planes
    int32_t scale = 1;          ///< round(1 / precision) when fractional, else 1; 0 when that overflows int32
    CompactTune compact_tune = CompactTune::kBalanced;  ///< the compact model's encoder only

    /// Fills the fields and derives `fractional_precision` and `scale`. The
    /// precision is not validated here (see ryk::api::validate_precision).
    static CodingParameters make(double precision, int32_t context_model, int32_t pipeline_id,
                                bool disable_quadtree, uint32_t num_threads);
};

namespace detail {
[[noreturn]] void throw_bad_bit_count(uint32_t count);
[[noreturn]] void throw_symbol_out_of_range(uint32_t symbol, uint32_t symbol_count);
}  // namespace detail

// ---------------------------------------------------------------------------
// Bit streams

/// Byte sink of the encoder and of the block header fields. Bits are emitted
/// most significant first within each byte, in the order written; `bytes`
/// holds the finished bytes and up to 7 bits wait in `bit_buffer` (its low
/// `bit_count` bits; the bits above them are stale) until `pad_to_byte`.
struct BitWriter {
    std::vector<uint8_t> bytes;
    uint64_t bit_buffer = 0;
    uint32_t bit_count = 0;

    /// Appends the low `count` bits of `value` (its two's-complement pattern for
    /// signed values), most significant first. A count of 0 writes nothing.
    /// Throws std::invalid_argument when `count` exceeds 32.
    void write_bits(uint32_t value, uint32_t count);
    /// Appends one bit (only the lowest bit of `bit` is used).
    void write_bit(uint32_t bit) { write_bits(bit, 1); }
    /// Completes the last byte with zero bits; does nothing on a byte boundary.
    void pad_to_byte();
    /// Empties the writer (no bytes, no buffered bits) and keeps its capacity,
    /// so one writer can serve many blocks.
    void clear();
};

/// Byte source of the decoder. It reads `data` (which must outlive the
/// reader) most significant bit first. Reading past the end never fails:
/// every missing bit reads as 0, is counted in `overrun_bits`, and sets
/// `exhausted`; the caller decides how much overrun it tolerates.
struct BitReader {
    explicit BitReader(std::vector<uint8_t> const& bytes) : data(bytes) {}
    BitReader(std::vector<uint8_t>&&) = delete;  // would dangle

    std::vector<uint8_t> const& data;
    uint64_t byte_pos = 0;     ///< index of the next byte to load
    uint64_t bit_buffer = 0;   ///< loaded bytes, the latest in the low 8 bits
    uint32_t bits_left = 0;    ///< unread bits of the latest byte (0 to 7 after a read)
    bool exhausted = false;    ///< a bit was requested past the end of `data`
    uint64_t overrun_bits = 0; ///< bits requested past the end of `data`

    /// Returns the next bit, 0 or 1.
    uint32_t read_bit() { return read_bits(1); }
    /// Returns the next `count` bits, the first one read most significant. A
    /// count of 0 reads nothing and returns 0. Throws std::invalid_argument
    /// when `count` exceeds 32.
    uint32_t read_bits(uint32_t count);
};

// ---------------------------------------------------------------------------
// Adaptive frequency table

/// Adaptive order-0 model of `symbol_count()` symbols 0 .. symbol_count() - 1.
/// Every count stays at least 1, and `cumulative()` is the prefix sum of the
/// counts (symbol_count() + 1 entries, the first 0, the last `total()`).
/// `increment` halves every count (never below 1) before adding when the
/// total has reached 16384, so an adapted total stays at most 16384.
class FrequencyTable {
public:
    /// Takes the counts as the current and the initial counts. Throws
    /// std::invalid_argument when the list is empty, a count is 0 or the
    /// counts sum to more than 2^24 (which keeps every symbol's share of the
    /// coding interval non-empty).
    explicit FrequencyTable(std::vector<uint32_t> frequencies);
    /// `symbol_count` counts of 1. Throws std::invalid_argument for 0 symbols
    /// or more than 2^24.
    explicit FrequencyTable(uint32_t symbol_count);

    /// Restores the initial counts: afterwards the table equals a fresh one.
    void reset();
    /// Adapts the table to one occurrence of `symbol`. Throws
    /// std::out_of_range for a symbol outside the table, leaving it unchanged.
    void increment(uint32_t symbol);

    uint32_t symbol_count() const { return static_cast<uint32_t>(frequencies_.size()); }
    uint32_t total() const { return total_; }
    std::vector<uint32_t> const& frequencies() const { return frequencies_; }
    std::vector<uint32_t> const& cumulative() const { return cumulative_; }
    std::vector<uint32_t> const& initial_frequencies() const { return initial_frequencies_; }

private:
    void rebuild();
    void rescale();

    std::vector<uint32_t> frequencies_;
    std::vector<uint32_t> cumulative_;
    std::vector<uint32_t> initial_frequencies_;
    uint32_t total_ = 0;
};

// ---------------------------------------------------------------------------
// Arithmetic coder (32-bit interval, both ends inclusive, deferred straddle bits)

/// Codes symbols into a BitWriter, which must outlive the encoder. One
/// encoder per block: construct it (writes nothing), `encode` every symbol,
/// then `flush` once, which completes the last byte. The tables are read,
/// never adapted: the caller increments adaptive tables itself.
class ArithmeticEncoder {
public:
    explicit ArithmeticEncoder(BitWriter& writer) : writer_(writer) {}

    /// Narrows the interval to the symbol's share of the table and emits the
    /// settled bits. Throws std::out_of_range for a symbol outside the table
    /// (nothing is coded then).
    void encode(FrequencyTable const& table, uint32_t symbol);
    /// Codes a bit with probability one half. Gives exactly the bits of
    /// `encode` with a table of counts {1, 1}.
    void encode_equiprobable_bit(uint32_t bit);
    /// Terminates the code: two or more bits that pin the final interval,
    /// then zero bits to the next byte boundary. An encoder that coded
    /// nothing flushes to the single byte 0x40 on an empty writer.
    void flush();

    uint32_t low() const { return low_; }
    uint32_t high() const { return high_; }
    uint64_t pending_bits() const { return pending_bits_; }

private:
    void narrow(uint64_t range, uint32_t cum_low, uint32_t cum_high, uint32_t total);
    void renormalise();
    void write_pending(uint32_t bit);

    BitWriter& writer_;
    uint32_t low_ = 0;
    uint32_t high_ = 0xFFFFFFFFu;
    uint64_t pending_bits_ = 0;
};

class StreamDecoder;

/// Decodes symbols from a BitReader, which must outlive the decoder. The
/// constructor reads the first 32 bits. Any byte string decodes to valid
/// symbols of the tables passed in; bits missing at the end read as 0 and
/// are counted by the reader.
class ArithmeticDecoder {
public:
    explicit ArithmeticDecoder(BitReader& reader) : reader_(reader), code_(reader.read_bits(32)) {}

    /// Returns the symbol whose share of the table holds the code value and
    /// narrows exactly as the encoder did. Does not adapt the table.
    uint32_t decode(FrequencyTable const& table);
    /// The inverse of ArithmeticEncoder::encode_equiprobable_bit: the same
    /// result and state as `decode` with a table of counts {1, 1}.
    uint32_t decode_equiprobable_bit();

    uint32_t low() const { return low_; }
    uint32_t high() const { return high_; }
    uint32_t code() const { return code_; }

private:
    // decode_stream's loop works on a register copy of the state.
    friend class StreamDecoder;

    void narrow(uint64_t range, uint32_t cum_low, uint32_t cum_high, uint32_t total);
    void renormalise();

    BitReader& reader_;
    uint32_t low_ = 0;
    uint32_t high_ = 0xFFFFFFFFu;
    uint32_t code_ = 0;
};

// ---------------------------------------------------------------------------
// Context model and residual streams

/// The ten adaptive models of one block's residual stream.
struct EncodingContext {
    /// Magnitude-class models, 33 symbols (0 = start of a zero run, 1 to 32 =
    /// bit length of the zigzagged value), initial counts 16, 8, 4, 2, 1, ....
    /// Index = coding context: 0 to 3 for the first plane, 4 to 7 for the second.
    std::array<FrequencyTable, 8> magnitude_class_models;
    /// Zero-run length minus one, 255 symbols, initial counts 8, 4, 2, 1, ....
    FrequencyTable zero_run_model;
    /// Each remainder bit, counts {1, 1}, never adapted.
    FrequencyTable remainder_bit_model;

    EncodingContext();
    /// Restores every model's initial counts.
    void reset();
};

/// Codes width x height values of `values` (two planes of that many with
/// `params.fractional_precision`) through `encoder` with `models`; reads
/// only `context_model` and `fractional_precision` of `params`. The caller
/// resets the models before and flushes the encoder after. Throws
/// std::invalid_argument (before coding anything) when `values` is shorter
/// than the planes.
void encode_stream(std::vector<int> const& values, unsigned width, unsigned height,
                   CodingParameters const& params, ArithmeticEncoder& encoder, EncodingContext& models);

/// Decodes what encode_stream coded into values[0 ..], writing every position
/// of the plane(s) exactly once; the caller sizes `values` beforehand. Never
/// fails on corrupt input: it yields some values, and a zero run that would
/// pass the end of a plane is cut there. Throws std::invalid_argument (before
/// reading anything) when `values` is shorter than the planes.
void decode_stream(std::vector<int>& values, unsigned width, unsigned height,
                   CodingParameters const& params, ArithmeticDecoder& decoder, EncodingContext& models);

// ---------------------------------------------------------------------------
// Hot paths, defined here so that the stream coder's loops can fold them in.

inline void BitWriter::write_bits(uint32_t value, uint32_t count) {
    if (count > 32) detail::throw_bad_bit_count(count);
    bit_buffer = (bit_buffer << count) | (uint64_t{value} & ((uint64_t{1} << count) - 1));
    bit_count += count;
    while (bit_count >= 8) {
        bit_count -= 8;
        bytes.push_back(static_cast<uint8_t>(bit_buffer >> bit_count));
    }
}

inline uint32_t BitReader::read_bits(uint32_t count) {
    if (count > 32) detail::throw_bad_bit_count(count);
    uint64_t result = 0;
    while (count > 0) {
        if (bits_left == 0) {
            if (byte_pos >= data.size()) {
                // Past the end: every missing bit reads as 0 and is counted.
                overrun_bits += count;
                exhausted = true;
                bit_buffer = 0;
                return static_cast<uint32_t>(result << count);
            }
            bit_buffer = (bit_buffer << 8) | data[byte_pos];
            ++byte_pos;
            bits_left = 8;
        }
        const uint32_t take = count < bits_left ? count : bits_left;
        bits_left -= take;
        result = (result << take) | ((bit_buffer >> bits_left) & ((uint64_t{1} << take) - 1));
        count -= take;
    }
    return static_cast<uint32_t>(result);
}

inline void FrequencyTable::increment(uint32_t symbol) {
    const uint32_t n = symbol_count();
    if (symbol >= n) detail::throw_symbol_out_of_range(symbol, n);
    if (total_ >= 16384) rescale();  // tested before adding, so totals stay <= 16384
    ++frequencies_[symbol];
    ++total_;
    uint32_t* cum = cumulative_.data();
    if (n == 33) {
        // The magnitude-class tables: all 32 inner entries, each plus 0 or 1,
        // a fixed-length loop that vectorises with no remainder.
        for (uint32_t j = 0; j < 32; ++j) cum[j + 1] += j >= symbol ? 1u : 0u;
        ++cum[33];
        return;
    }
    // Counted loop over a pointer range, so that it vectorises.
    cum += symbol + 1;
    const std::size_t count = n - symbol;
    for (std::size_t j = 0; j < count; ++j) ++cum[j];
}

// Both coders narrow [low, high] to the symbol's share [cum_low, cum_high) of
// `total`. range <= 2^32 and the cumulative counts stay below 2^25, so the
// products fit in 64 bits.
inline void ArithmeticEncoder::narrow(uint64_t range, uint32_t cum_low, uint32_t cum_high, uint32_t total) {
    const uint64_t low = low_;
    high_ = static_cast<uint32_t>(low + (range * cum_high) / total - 1);
    low_ = static_cast<uint32_t>(low + (range * cum_low) / total);
}

inline void ArithmeticEncoder::write_pending(uint32_t bit) {
    const uint32_t pattern = bit ? 0xFFFFFFFFu : 0u;
    while (pending_bits_ > 0) {
        const uint32_t take = pending_bits_ < 32 ? static_cast<uint32_t>(pending_bits_) : 32u;
        writer_.write_bits(pattern, take);
        pending_bits_ -= take;
    }
}

// Renormalisation in two batches. While the top bits of low and high agree
// (k = leading zeros of low ^ high times), each shift settles that bit, the
// first one followed by the deferred opposite bits. Then, while low = 01...
// and high = 10... (a straddle of the midpoint, j times), each shift defers
// one bit. A straddle shift leaves low's top bit 0 and high's 1, so the first
// kind can never follow the second: this equals shifting one bit at a time.
inline void ArithmeticEncoder::renormalise() {
    const uint32_t k = static_cast<uint32_t>(std::countl_zero(low_ ^ high_));
    if (k > 0) {
        const uint32_t settled = k == 32 ? low_ : low_ >> (32 - k);
        if (pending_bits_ == 0) {
            writer_.write_bits(settled, k);
        } else {
            const uint32_t first = settled >> (k - 1);
            writer_.write_bits(first, 1);
            write_pending(first ^ 1u);
            if (k > 1) writer_.write_bits(settled, k - 1);
        }
        const uint64_t ones = (uint64_t{1} << k) - 1;
        low_ = static_cast<uint32_t>(uint64_t{low_} << k);
        high_ = static_cast<uint32_t>((uint64_t{high_} << k) | ones);
    }
    const uint32_t j = static_cast<uint32_t>(std::countl_one((low_ & ~high_) << 1));
    if (j > 0) {
        pending_bits_ += j;
        low_ = (low_ << j) & 0x7FFFFFFFu;
        high_ = (high_ << j) | 0x80000000u | ((1u << j) - 1);
    }
}

inline void ArithmeticEncoder::encode(FrequencyTable const& table, uint32_t symbol) {
    if (symbol >= table.symbol_count()) detail::throw_symbol_out_of_range(symbol, table.symbol_count());
    const uint32_t* cum = table.cumulative().data();
    narrow(uint64_t{high_} - low_ + 1, cum[symbol], cum[symbol + 1], table.total());
    renormalise();
}

inline void ArithmeticEncoder::encode_equiprobable_bit(uint32_t bit) {
    // range * c / 2 with c in {0, 1, 2}: the shares are [0, range/2) and [range/2, range).
    const uint64_t range = uint64_t{high_} - low_ + 1;
    const uint64_t half = range >> 1;
    if (bit & 1u)
        low_ = static_cast<uint32_t>(uint64_t{low_} + half);
    else
        high_ = static_cast<uint32_t>(uint64_t{low_} + half - 1);
    renormalise();
}

inline void ArithmeticDecoder::narrow(uint64_t range, uint32_t cum_low, uint32_t cum_high, uint32_t total) {
    const uint64_t low = low_;
    high_ = static_cast<uint32_t>(low + (range * cum_high) / total - 1);
    low_ = static_cast<uint32_t>(low + (range * cum_low) / total);
}

// Mirrors ArithmeticEncoder::renormalise. After j straddle shifts only the
// last inversion of the code's top bit survives; the earlier ones are
// shifted out.
inline void ArithmeticDecoder::renormalise() {
    const uint32_t k = static_cast<uint32_t>(std::countl_zero(low_ ^ high_));
    if (k > 0) {
        const uint64_t ones = (uint64_t{1} << k) - 1;
        const uint32_t bits = reader_.read_bits(k);
        low_ = static_cast<uint32_t>(uint64_t{low_} << k);
        high_ = static_cast<uint32_t>((uint64_t{high_} << k) | ones);
        code_ = static_cast<uint32_t>((uint64_t{code_} << k) | bits);
    }
    const uint32_t j = static_cast<uint32_t>(std::countl_one((low_ & ~high_) << 1));
    if (j > 0) {
        const uint32_t bits = reader_.read_bits(j);
        low_ = (low_ << j) & 0x7FFFFFFFu;
        high_ = (high_ << j) | 0x80000000u | ((1u << j) - 1);
        code_ = ((code_ << j) | bits) ^ 0x80000000u;
    }
}

inline uint32_t ArithmeticDecoder::decode(FrequencyTable const& table) {
    const uint64_t range = uint64_t{high_} - low_ + 1;
    const uint32_t total = table.total();
    // Wraps modulo 2^64 if the code ever left the interval, which cannot
    // happen; the search below stays inside the table whatever the target.
    const uint64_t target = ((uint64_t{code_} - low_ + 1) * total - 1) / range;
    const uint32_t* cum = table.cumulative().data();
    uint32_t lo = 0;
    uint32_t hi = table.symbol_count();
    while (lo + 1 < hi) {
        const uint32_t mid = (lo + hi) >> 1;
        if (target < cum[mid])
            hi = mid;
        else
            lo = mid;
    }
    narrow(range, cum[lo], cum[lo + 1], total);
    renormalise();
    return lo;
}

inline uint32_t ArithmeticDecoder::decode_equiprobable_bit() {
    // With counts {1, 1} the target is at least 1 exactly when
    // code - low >= range / 2; the code never leaves [low, high].
    const uint64_t range = uint64_t{high_} - low_ + 1;
    const uint64_t half = range >> 1;
    const uint32_t bit = (uint64_t{code_} - low_) >= half ? 1u : 0u;
    if (bit)
        low_ = static_cast<uint32_t>(uint64_t{low_} + half);
    else
        high_ = static_cast<uint32_t>(uint64_t{low_} + half - 1);
    renormalise();
    return bit;
}

}  // namespace ryk::coding

namespace ryk::analyzer {
class PredictorSelector;
}
namespace ryk::partition {
struct QuadtreeNode;
}
namespace ryk::container {
class RykWriter;
class RykReader;
}

namespace ryk::coding {

/// Side of the fixed blocks used when the quadtree is disabled.
inline constexpr unsigned kFixedBlockSize = 64;

// The superblock geometry and scheduler are the models' shared core.
using core::StripeTail;
using core::EncodeStats;
using core::kSuperblockSize;
using core::parallel_for_superblocks;
using core::PieceCallback;
using core::SuperblockNext;
using core::SuperblockTask;
using core::SuperblockWorker;
using core::worker_threads;

using SuperblockVisitor =
    std::function<void(terrain::IntGrid const& superblock, unsigned sx, unsigned sy, unsigned index,
                       std::vector<partition::QuadtreeNode>& nodes, double cost,
                       analyzer::PredictorSelector const& selector, double quadtree_ms)>;

/// Calls `visit` once for every superblock of the grid, from the worker
/// threads (params.num_threads), in no particular order: each worker copies
/// the superblock, cuts it by the quadtree (or into fixed 64 x 64 blocks when
/// params.disable_quadtree) with its own copy of `selector`, and passes the
/// leaves. `visit` must protect whatever it shares. Errors as for
/// parallel_for_superblocks.
void for_each_superblock(terrain::IntGrid const& grid, CodingParameters const& params,
                         analyzer::PredictorSelector const& selector, SuperblockVisitor const& visit);

using ryk::ProgressCallback;

/// Codes a quantized grid into coded blocks.
class RykEncoder {
public:
    /// The simple and extended models (params.context_model 0 or 1): codes
    /// every superblock of `grid` on params.num_threads workers and hands
    /// each superblock's blocks to `writer` (open, not finalized; this does not
    /// finalize it). A worker's failure arrives as one std::runtime_error;
    /// superblocks already handed over stay written.
    static EncodeStats encode(terrain::IntGrid const& grid, container::RykWriter& writer,
                              CodingParameters const& params);
    /// The same, reporting each finished superblock to `progress` (may be empty).
    static EncodeStats encode(terrain::IntGrid const& grid, container::RykWriter& writer,
                              CodingParameters const& params, ProgressCallback const& progress);
};

/// The simple and extended models' superblock decoders for the file of
/// `reader` (which must outlive them), for core::decode_region; the header's
/// precision must be finite and > 0 (the caller checks). Throws "Corrupt RYK:
/// precision too small: ..." for a header they cannot decode.
core::SuperblockDecoders superblock_decoders(container::RykReader& reader);

}  // namespace ryk::coding
