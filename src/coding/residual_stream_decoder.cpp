#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "coding/residual_symbols.hpp"
#include "coding/coding.hpp"

// On x86-64 the stream loop also exists as an AVX2 + BMI2 build, chosen at
// run time; RYK_PORTABLE_ONLY leaves it out.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(RYK_PORTABLE_ONLY)
#define RYK_STREAM_AVX2 1
#else
#define RYK_STREAM_AVX2 0
#endif

namespace ryk::coding {

// The arithmetic decoder and its bit reader, with the state in locals so that
// the stream loop keeps it in registers (stores of decoded values could
// otherwise alias the 32-bit interval bounds). Upcoming bits wait in a 64-bit
// window, refilled a byte-aligned word at a time; the reader's fields are
// rebuilt on destruction exactly as reading bit by bit leaves them. Each
// step below is ArithmeticDecoder::decode's, giving the same symbols and
// state for every input.
//
// One renormalisation shifts at most 26 bits: before a step the range
// exceeds 2^30 (a renormalised interval), a symbol's share of it is at least
// range / total > 64 wide since totals stay at most 2^24, every shift doubles
// the width and it never exceeds 2^32. So 32 bits in the window suffice.
class StreamDecoder {
public:
    explicit StreamDecoder(ArithmeticDecoder& decoder)
        : decoder_(decoder),
          reader_(decoder.reader_),
          data_(reader_.data.data()),
          size_(reader_.data.size()),
          start_byte_(reader_.byte_pos),
          start_buffer_(reader_.bit_buffer),
          low_(decoder.low_),
          high_(decoder.high_),
          code_(decoder.code_) {
        const uint64_t pos = reader_.byte_pos * 8 - reader_.bits_left + reader_.overrun_bits;
        window_ = peek(pos);
        fill_byte_ = (pos >> 3) + 8;
        avail_ = 64 - static_cast<uint32_t>(pos & 7);
    }

    ~StreamDecoder() { commit(); }
    StreamDecoder(StreamDecoder const&) = delete;
    StreamDecoder& operator=(StreamDecoder const&) = delete;

    /// ArithmeticDecoder::decode; `Symbols` > 0 fixes the table's size.
    template <uint32_t Symbols>
    uint32_t decode(FrequencyTable const& table) {
        const uint64_t range = uint64_t{high_} - low_ + 1;
        const uint32_t total = table.total();
        // The code stays inside [low, high] (each step keeps it in the chosen
        // share), so code - low does not wrap and target < total.
        const uint64_t target = ((uint64_t{code_ - low_} + 1) * total - 1) / range;
        const uint32_t* cum = table.cumulative().data();
        const uint32_t symbol = Symbols > 0 ? count_below<Symbols>(cum, static_cast<uint32_t>(target))
                                            : search(cum, table.symbol_count(), target);
        const uint64_t low = low_;
        high_ = static_cast<uint32_t>(low + (range * cum[symbol + 1]) / total - 1);
        low_ = static_cast<uint32_t>(low + (range * cum[symbol]) / total);
        renormalise();
        return symbol;
    }

    /// decode<Symbols> followed by table.increment(symbol). `reciprocal` is
    /// kept as floor((2^64 - 1) / table.total()) for the next call (it must
    /// start so): the two quotients by the total then need multiplications
    /// only, and the division for the next call is off the critical path.
    template <uint32_t Symbols>
    uint32_t decode_adapt(FrequencyTable& table, uint64_t& reciprocal) {
#if defined(__SIZEOF_INT128__)
        const uint64_t range = uint64_t{high_} - low_ + 1;
        const uint32_t total = table.total();
        const uint64_t target = ((uint64_t{code_ - low_} + 1) * total - 1) / range;
        const uint32_t* cum = table.cumulative().data();
        const uint32_t symbol = Symbols > 0 ? count_below<Symbols>(cum, static_cast<uint32_t>(target))
                                            : search(cum, table.symbol_count(), target);
        const uint64_t low = low_;
        high_ = static_cast<uint32_t>(low + divide(range * cum[symbol + 1], total, reciprocal) - 1);
        low_ = static_cast<uint32_t>(low + divide(range * cum[symbol], total, reciprocal));
        renormalise();
#else
        const uint32_t symbol = decode<Symbols>(table);
#endif
        table.increment(symbol);
        reciprocal = ~uint64_t{0} / table.total();
        return symbol;
    }

    static uint64_t reciprocal_of(FrequencyTable const& table) { return ~uint64_t{0} / table.total(); }

    /// ArithmeticDecoder::decode_equiprobable_bit.
    uint32_t decode_equiprobable_bit() {
        const uint32_t half = static_cast<uint32_t>((uint64_t{high_} - low_ + 1) >> 1);
        const uint32_t bit = code_ - low_ >= half ? 1u : 0u;
        // The bit is a coin toss: masks, not a branch the processor would
        // mispredict half the time.
        const uint32_t take_upper = 0u - bit;
        const uint32_t mid = low_ + half;
        high_ = (high_ & take_upper) | ((mid - 1) & ~take_upper);
        low_ += half & take_upper;
        renormalise();
        return bit;
    }

private:
    static constexpr uint32_t kPrefix = 16;

    // Largest s < Symbols with cum[s] <= target: cum[0] = 0 and the counts
    // are positive, so that is the number of cum[1 .. Symbols - 1] at or
    // below the target. A fixed count of compares, which vectorises. The
    // cumulative counts stay below 2^25, so the signed compare is exact.
    template <uint32_t Symbols>
    static uint32_t count_below(const uint32_t* cum, uint32_t target) {
        int32_t count = 0;
        const int32_t t = static_cast<int32_t>(target);
        for (uint32_t i = 1; i < Symbols; ++i) count += static_cast<int32_t>(cum[i]) <= t ? 1 : 0;
        return static_cast<uint32_t>(count);
    }

    // The same symbol over any table. Short runs, by far the most frequent,
    // end among the first 16 entries: a fixed count there, a binary search
    // (with selects) only past them.
    static uint32_t search(const uint32_t* cum, uint32_t n, uint64_t target) {
        if (n > kPrefix && cum[kPrefix] > target) return count_below<kPrefix>(cum, static_cast<uint32_t>(target));
        uint32_t lo = 0;
        for (uint32_t step = std::bit_floor(n); step > 0; step >>= 1) {
            const uint32_t mid = lo + step;
            lo = mid < n && cum[mid] <= target ? mid : lo;
        }
        return lo;
    }

#if defined(__SIZEOF_INT128__)
    // floor(x / d) given m = floor((2^64 - 1) / d): x * m / 2^64 lies within
    // (x / d - 1, x / d] for any x < 2^64, so one correction makes it exact.
    __extension__ typedef unsigned __int128 Wide;  // a GNU extension (-Wpedantic)
    static uint64_t divide(uint64_t x, uint32_t d, uint64_t m) {
        uint64_t q = static_cast<uint64_t>((static_cast<Wide>(x) * m) >> 64);
        q += x - q * d >= d ? 1u : 0u;
        return q;
    }
#endif

    static uint64_t load_be64(const uint8_t* p) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if constexpr (std::endian::native == std::endian::little) {
            w = ((w & 0x00000000FFFFFFFFull) << 32) | ((w & 0xFFFFFFFF00000000ull) >> 32);
            w = ((w & 0x0000FFFF0000FFFFull) << 16) | ((w & 0xFFFF0000FFFF0000ull) >> 16);
            w = ((w & 0x00FF00FF00FF00FFull) << 8) | ((w & 0xFF00FF00FF00FF00ull) >> 8);
        }
        return w;
    }

    // The 57 or more stream bits from absolute bit `pos` on, first bit at
    // bit 63; bits past the end of the payload read as 0.
    uint64_t peek(uint64_t pos) const {
        const uint64_t byte = pos >> 3;
        uint64_t w = 0;
        if (byte + 8 <= size_) {
            w = load_be64(data_ + byte);
        } else {
            for (uint64_t i = byte; i < byte + 8; ++i) w = (w << 8) | (i < size_ ? data_[i] : 0u);
        }
        return w << (pos & 7);
    }

    // Tops the window up to at least 57 valid bits: the next word is ORed in
    // below the valid ones (bits of a partly taken byte come again, in place).
    void refill() {
        window_ |= peek(fill_byte_ * 8) >> avail_;
        const uint32_t bytes = (64 - avail_) >> 3;
        fill_byte_ += bytes;
        avail_ += 8 * bytes;
    }

    // ArithmeticDecoder::renormalise, both batches in one shift. k settled
    // bits, then j straddle shifts, where j counts the leading ones of
    // (low & ~high) << 1 shifted by k (the bits a shift brings in cannot
    // extend that run: low gains zeros). After the k shifts low's top bit
    // is 0 and high's 1 (they differ and low < high), so the straddle
    // masks may be applied whatever j is; the code's top bit is inverted
    // once when j > 0, the earlier inversions being shifted out. Of the
    // window, (w >> 1) >> (63 - s) is the top s bits, and 0 for s = 0.
    void renormalise() {
        if (avail_ < 32) refill();
        const uint32_t k = static_cast<uint32_t>(std::countl_zero(low_ ^ high_));
        const uint32_t straddle = static_cast<uint32_t>(uint64_t{(low_ & ~high_) << 1} << k);
        const uint32_t j = static_cast<uint32_t>(std::countl_one(straddle));
        const uint32_t s = k + j;
        const uint32_t flip = j > 0 ? 0x80000000u : 0u;
        code_ = static_cast<uint32_t>((uint64_t{code_} << s) | ((window_ >> 1) >> (63 - s))) ^ flip;
        low_ = static_cast<uint32_t>(uint64_t{low_} << s) & 0x7FFFFFFFu;
        high_ = static_cast<uint32_t>((uint64_t{high_} << s) | ((uint64_t{1} << s) - 1)) | 0x80000000u;
        window_ <<= s;
        avail_ -= s;
    }

    // The reader's fields as bit-by-bit reading up to the window's position
    // leaves them.
    void commit() {
        const uint64_t pos = fill_byte_ * 8 - avail_;
        decoder_.low_ = low_;
        decoder_.high_ = high_;
        decoder_.code_ = code_;
        const uint64_t available = uint64_t{size_} * 8;
        if (pos > available) {
            reader_.overrun_bits = pos - available;
            reader_.exhausted = true;
            reader_.byte_pos = size_;
            reader_.bits_left = 0;
            reader_.bit_buffer = 0;
            return;
        }
        const uint64_t byte_pos = (pos + 7) / 8;
        const uint64_t loaded = byte_pos - start_byte_;
        if (loaded == 0) {
            reader_.bits_left = static_cast<uint32_t>(byte_pos * 8 - pos);
            return;
        }
        uint64_t buffer = loaded >= 8 ? 0 : start_buffer_;
        for (uint64_t i = loaded >= 8 ? byte_pos - 8 : start_byte_; i < byte_pos; ++i)
            buffer = (buffer << 8) | data_[i];
        reader_.bit_buffer = buffer;
        reader_.byte_pos = byte_pos;
        reader_.bits_left = static_cast<uint32_t>(byte_pos * 8 - pos);
    }

    ArithmeticDecoder& decoder_;
    BitReader& reader_;
    const uint8_t* data_;
    std::size_t size_;
    uint64_t start_byte_;
    uint64_t start_buffer_;
    uint64_t window_ = 0;     ///< upcoming bits, the next at bit 63
    uint64_t fill_byte_ = 0;  ///< next byte to enter the window (past the end: zeros)
    uint32_t avail_ = 0;      ///< valid bits at the top of the window
    uint32_t low_;
    uint32_t high_;
    uint32_t code_;
};

namespace {

constexpr uint32_t kMagnitudeSymbols = 33;

// Mirrors detail::walk_plane. The contexts come from the values decoded so
// far; a run length that would pass the end of the plane (only in a corrupt
// stream) is cut there, so every position is written exactly once.
// `Classes` is 33 for the standard magnitude tables, 0 for any other size.
template <bool Extended, uint32_t Classes>
[[gnu::always_inline]] inline void decode_plane(int32_t* plane, uint32_t width, uint32_t height, uint32_t base,
                                                ArithmeticDecoder& coder, EncodingContext& models,
                                                bool equiprobable_bits) {
    // A local whose address never escapes, so that its state lives in registers.
    StreamDecoder decoder(coder);
    // Each adaptive table's reciprocal: the magnitude tables, then the run table.
    std::array<uint64_t, 9> reciprocals;
    for (std::size_t t = 0; t < 8; ++t)
        reciprocals[t] = StreamDecoder::reciprocal_of(models.magnitude_class_models[t]);
    reciprocals[8] = StreamDecoder::reciprocal_of(models.zero_run_model);
    const std::size_t n = static_cast<std::size_t>(width) * height;
    std::size_t i = 0;
    uint32_t x = 0;
    uint32_t y = 0;
    // Neighbour class of the value left of position i, kept from its
    // decoding rather than read back (0 after a run, whose values are 0).
    uint32_t left_class = 0;
    while (i < n) {
        int32_t* row = plane + static_cast<std::size_t>(y) * width;
        uint32_t context = base;
        if constexpr (Extended) {
            const uint32_t above_class = y > 0 ? detail::neighbour_class(detail::magnitude((row - width)[x])) : 0u;
            context = base + std::max(x > 0 ? left_class : 0u, above_class);
        }
        const uint32_t symbol =
            decoder.decode_adapt<Classes>(models.magnitude_class_models[context], reciprocals[context]);
        if (symbol != 0) {
            // The leading one, then the symbol - 1 bits below it.
            uint32_t u = 1;
            if (equiprobable_bits) {
                for (uint32_t b = 1; b < symbol; ++b) u = (u << 1) | decoder.decode_equiprobable_bit();
            } else {
                for (uint32_t b = 1; b < symbol; ++b) u = (u << 1) | decoder.decode<0>(models.remainder_bit_model);
            }
            row[x] = detail::unzigzag(u);
            // |v| > 2, 8, 32 read from the zigzag code: u >= 5, 17, 65.
            if constexpr (Extended)
                left_class = static_cast<uint32_t>(u >= 5) + static_cast<uint32_t>(u >= 17) +
                             static_cast<uint32_t>(u >= 65);
            ++i;
            if (++x == width) {
                x = 0;
                ++y;
            }
        } else {
            const uint32_t r = decoder.decode_adapt<0>(models.zero_run_model, reciprocals[8]);
            const std::size_t length = std::min<std::size_t>(std::size_t{r} + 1, n - i);
            std::fill_n(plane + i, length, 0);
            i += length;
            left_class = 0;
            if (x + length < width) {
                x += static_cast<uint32_t>(length);
            } else {
                y = static_cast<uint32_t>(i / width);
                x = static_cast<uint32_t>(i - static_cast<std::size_t>(y) * width);
            }
        }
    }
}

template <uint32_t Classes>
[[gnu::always_inline]] inline void decode_planes_body(int32_t* values, uint32_t width, uint32_t height, int planes,
                                                      bool extended, ArithmeticDecoder& decoder,
                                                      EncodingContext& models, bool equiprobable_bits) {
    const std::size_t n = static_cast<std::size_t>(width) * height;
    for (int p = 0; p < planes; ++p) {
        int32_t* plane = values + static_cast<std::size_t>(p) * n;
        const uint32_t base = p == 0 ? 0u : 4u;
        if (extended)
            decode_plane<true, Classes>(plane, width, height, base, decoder, models, equiprobable_bits);
        else
            decode_plane<false, Classes>(plane, width, height, base, decoder, models, equiprobable_bits);
    }
}

template <uint32_t Classes>
void decode_planes(int32_t* values, uint32_t width, uint32_t height, int planes, bool extended,
                   ArithmeticDecoder& decoder, EncodingContext& models, bool equiprobable_bits) {
    decode_planes_body<Classes>(values, width, height, planes, extended, decoder, models, equiprobable_bits);
}

#if RYK_STREAM_AVX2
// The same loop built for processors with AVX2 and BMI2: shifts by a
// variable count without the count register, wider compares for the symbol
// search and the table update. The arithmetic, and so every result, is the
// same.
template <uint32_t Classes>
__attribute__((target("avx2,bmi,bmi2"))) void decode_planes_avx2(int32_t* values, uint32_t width, uint32_t height,
                                                                  int planes, bool extended,
                                                                  ArithmeticDecoder& decoder,
                                                                  EncodingContext& models, bool equiprobable_bits) {
    decode_planes_body<Classes>(values, width, height, planes, extended, decoder, models, equiprobable_bits);
}
#endif

template <uint32_t Classes>
void decode_planes_dispatch(int32_t* values, uint32_t width, uint32_t height, int planes, bool extended,
                            ArithmeticDecoder& decoder, EncodingContext& models, bool equiprobable_bits) {
#if RYK_STREAM_AVX2
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) {
        decode_planes_avx2<Classes>(values, width, height, planes, extended, decoder, models, equiprobable_bits);
        return;
    }
#endif
    decode_planes<Classes>(values, width, height, planes, extended, decoder, models, equiprobable_bits);
}

}  // namespace

void decode_stream(std::vector<int>& values, unsigned width, unsigned height, CodingParameters const& params,
                   ArithmeticDecoder& decoder, EncodingContext& models) {
    const uint64_t n = uint64_t{width} * height;
    const uint64_t needed = params.fractional_precision ? 2 * n : n;
    if (values.size() < needed)
        throw std::invalid_argument("decode_stream: the value vector is shorter than the block's planes");
    if (n == 0) return;
    const bool extended = params.context_model == 1;
    const bool equiprobable_bits = models.remainder_bit_model.symbol_count() == 2 &&
                                     models.remainder_bit_model.total() == 2;
    const bool standard_classes =
        std::all_of(models.magnitude_class_models.begin(), models.magnitude_class_models.end(),
                    [](FrequencyTable const& t) { return t.symbol_count() == kMagnitudeSymbols; });
    const int planes = params.fractional_precision ? 2 : 1;
    if (standard_classes)
        decode_planes_dispatch<kMagnitudeSymbols>(values.data(), width, height, planes, extended, decoder, models,
                                                  equiprobable_bits);
    else
        decode_planes_dispatch<0>(values.data(), width, height, planes, extended, decoder, models,
                                  equiprobable_bits);
}

}  // namespace ryk::coding
