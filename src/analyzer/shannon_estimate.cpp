// The Shannon bit-cost estimate: the symbols the stream coder would code,
// priced by their empirical entropy per context.
//
// The selector calls this for every candidate predictor and every
// second-order trial of every candidate block, so the counting is the
// encoder's hottest loop. It runs in three steps per chunk of up to 256
// values of a row:
//   1. a vectorisable pass gives each value a byte: its magnitude class (the
//      bit length of its zigzag code, 0 for zero) in the low six bits and,
//      under the extended model, its context (class of the larger of the left
//      and above magnitudes) in the top two;
//   2. the bytes go into four interleaved histograms (consecutive values land
//      in different tables, so repeated classes do not wait on each other's
//      stores);
//   3. the zero bytes become 64-bit masks, and the zero runs are read off
//      the masks' zero/non-zero transitions, a few steps per run instead of
//      a branch per value.
// Runs span rows and are cut at 255 zeros and at the plane's end only. The
// tallies equal those of the coder's own walk exactly; the tests hold the two
// side by side.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

// SSE2 is part of every x86-64 (RYK_NO_AVX2 leaves out the AVX2 build that
// is chosen at run time); RYK_PORTABLE_ONLY builds the portable loops
// that other targets use, so that they can be tested here too.
#if defined(__SSE2__) && !defined(RYK_PORTABLE_ONLY)
#define RYK_ESTIMATE_SSE2 1
#include <emmintrin.h>
#if defined(__GNUC__) && !defined(RYK_NO_AVX2)
#define RYK_ESTIMATE_AVX2 1  // an AVX2 build of the classification, chosen at run time
#include <immintrin.h>
#endif
#endif

#include "analyzer/symbol_counts.hpp"
#include "coding/residual_symbols.hpp"
#include "analyzer/analyzer.hpp"
#include "coding/coding.hpp"

namespace ryk::analyzer {

namespace detail {
namespace {

constexpr uint32_t kChunk = 256;     // values classified at a time (a multiple of 64)
constexpr uint32_t kClassBits = 6;   // a byte is class | context << kClassBits
constexpr uint32_t kMaxRun = kRunSymbols;

// |v| as unsigned, so that INT32_MIN counts as large.
inline uint32_t magnitude(int32_t v) {
    const uint32_t s = static_cast<uint32_t>(v >> 31);
    return (static_cast<uint32_t>(v) ^ s) - s;
}

// Extended-model class of a neighbour magnitude: 0 up to 2, 1 up to 8, 2 up to 32, else 3.
inline uint32_t neighbour_class(uint32_t m) {
    return static_cast<uint32_t>(m > 2) + static_cast<uint32_t>(m > 8) + static_cast<uint32_t>(m > 32);
}

// The zigzag code z of v satisfies z >> 1 = v ^ (v >> 31) and z != 0 exactly
// when v != 0, so its bit length is that of v ^ (v >> 31) plus one for any
// nonzero v.
inline uint32_t half_code(int32_t v) { return static_cast<uint32_t>(v) ^ static_cast<uint32_t>(v >> 31); }

inline uint32_t value_class(int32_t v) {
    return static_cast<uint32_t>(std::bit_width(half_code(v))) + static_cast<uint32_t>(v != 0);
}

// Context byte of a position from its left and above values (0 where absent).
inline uint32_t context_bits(int32_t left, int32_t above) {
    return neighbour_class(std::max(magnitude(left), magnitude(above))) << kClassBits;
}

// Step 1 on v[0 .. len): bytes of values that have a left neighbour (v[-1])
// and, with kAbove, an above one (above[j]). The bit length comes from the
// exponent of the value converted to float, exact while the half code is
// below 2^24; returns false when some value is too large for that, and the
// caller then classifies the chunk exactly.
template <bool kExtended, bool kAbove>
bool classify_fast(const int32_t* v, const int32_t* above, uint32_t len, uint8_t* bytes) {
    uint32_t large = 0;
    for (uint32_t j = 0; j < len; ++j) {
        const int32_t x = v[j];
        const uint32_t u = half_code(x);
        large |= u;
        const float f = static_cast<float>(static_cast<int32_t>(u));
        const auto exponent = static_cast<int32_t>(std::bit_cast<uint32_t>(f) >> 23);
        uint32_t byte = static_cast<uint32_t>(std::max(exponent - 126, 0)) + static_cast<uint32_t>(x != 0);
        if constexpr (kExtended) {
            uint32_t m = magnitude(v[static_cast<std::ptrdiff_t>(j) - 1]);
            if constexpr (kAbove) m = std::max(m, magnitude(above[j]));
            byte |= neighbour_class(m) << kClassBits;
        }
        bytes[j] = static_cast<uint8_t>(byte);
    }
    return large < (1u << 24);
}

#ifdef RYK_ESTIMATE_SSE2
// SSE2 (part of every x86-64) form of classify_fast for 16 values at a time:
// the same arithmetic, but the four class vectors are narrowed to bytes with
// saturating packs (every lane is below 256), which the compiler cannot
// prove on its own and otherwise spells out lane by lane. The rest of the
// span goes through classify_fast.
inline __m128i magnitude4(__m128i x) {
    const __m128i s = _mm_srai_epi32(x, 31);
    return _mm_sub_epi32(_mm_xor_si128(x, s), s);
}

// Neighbour class (0 to 3) of four unsigned magnitudes: comparisons with the
// sign bit flipped on both sides are unsigned comparisons.
inline __m128i neighbour_class4(__m128i m) {
    const __m128i flip = _mm_set1_epi32(INT32_MIN);
    const __m128i b = _mm_xor_si128(m, flip);
    const __m128i gt2 = _mm_cmpgt_epi32(b, _mm_set1_epi32(INT32_MIN + 2));
    const __m128i gt8 = _mm_cmpgt_epi32(b, _mm_set1_epi32(INT32_MIN + 8));
    const __m128i gt32 = _mm_cmpgt_epi32(b, _mm_set1_epi32(INT32_MIN + 32));
    return _mm_sub_epi32(_mm_setzero_si128(), _mm_add_epi32(_mm_add_epi32(gt2, gt8), gt32));
}

template <bool kExtended, bool kAbove>
inline __m128i class_bytes4(const int32_t* v, const int32_t* above, __m128i& large) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
    const __m128i u = _mm_xor_si128(x, _mm_srai_epi32(x, 31));
    large = _mm_or_si128(large, u);
    const __m128i exponent = _mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(u)), 23);
    __m128i width = _mm_sub_epi32(exponent, _mm_set1_epi32(126));
    width = _mm_and_si128(width, _mm_cmpgt_epi32(width, _mm_setzero_si128()));
    // + 1, minus 1 again for a zero value (the comparison gives -1).
    __m128i cls = _mm_add_epi32(_mm_add_epi32(width, _mm_set1_epi32(1)),
                                _mm_cmpeq_epi32(x, _mm_setzero_si128()));
    if constexpr (kExtended) {
        __m128i k = neighbour_class4(magnitude4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v - 1))));
        if constexpr (kAbove) {
            // The class is monotonic in the magnitude: the larger magnitude's
            // class is the larger class (lanes of 0 to 3, so a 16-bit max does).
            const __m128i ka = neighbour_class4(magnitude4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(above))));
            k = _mm_max_epi16(k, ka);
        }
        cls = _mm_or_si128(cls, _mm_slli_epi32(k, static_cast<int>(kClassBits)));
    }
    return cls;
}

template <bool kExtended, bool kAbove>
bool classify_sse2(const int32_t* v, const int32_t* above, uint32_t len, uint8_t* bytes) {
    __m128i large = _mm_setzero_si128();
    uint32_t j = 0;
    for (; j + 16 <= len; j += 16) {
        const int32_t* a = kAbove ? above + j : nullptr;
        const __m128i c0 = class_bytes4<kExtended, kAbove>(v + j, a, large);
        const __m128i c1 = class_bytes4<kExtended, kAbove>(v + j + 4, kAbove ? a + 4 : nullptr, large);
        const __m128i c2 = class_bytes4<kExtended, kAbove>(v + j + 8, kAbove ? a + 8 : nullptr, large);
        const __m128i c3 = class_bytes4<kExtended, kAbove>(v + j + 12, kAbove ? a + 12 : nullptr, large);
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(c0, c1), _mm_packs_epi32(c2, c3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + j), packed);
    }
    const bool small = _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_srli_epi32(large, 24), _mm_setzero_si128())) == 0xFFFF;
    const bool rest = classify_fast<kExtended, kAbove>(v + j, kAbove ? above + j : nullptr, len - j, bytes + j);
    return small && rest;
}

#if RYK_ESTIMATE_AVX2
// AVX2 form, eight values a vector and 32 a step, chosen at run time on
// processors that have it. Same arithmetic; AVX2 also has the unsigned
// maximum, so the neighbour class is taken once from the larger magnitude.
template <bool kExtended, bool kAbove>
__attribute__((target("avx2"))) inline __m256i class_bytes8(const int32_t* v, const int32_t* above,
                                                            __m256i& large) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
    const __m256i u = _mm256_xor_si256(x, _mm256_srai_epi32(x, 31));
    large = _mm256_or_si256(large, u);
    const __m256i exponent = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(u)), 23);
    const __m256i width = _mm256_max_epi32(_mm256_sub_epi32(exponent, _mm256_set1_epi32(126)), zero);
    __m256i cls = _mm256_add_epi32(_mm256_add_epi32(width, _mm256_set1_epi32(1)), _mm256_cmpeq_epi32(x, zero));
    if constexpr (kExtended) {
        __m256i m = _mm256_abs_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v - 1)));
        if constexpr (kAbove)
            m = _mm256_max_epu32(m, _mm256_abs_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(above))));
        // abs of INT32_MIN stays 0x80000000, the right unsigned magnitude.
        const __m256i b = _mm256_xor_si256(m, _mm256_set1_epi32(INT32_MIN));
        const __m256i gt2 = _mm256_cmpgt_epi32(b, _mm256_set1_epi32(INT32_MIN + 2));
        const __m256i gt8 = _mm256_cmpgt_epi32(b, _mm256_set1_epi32(INT32_MIN + 8));
        const __m256i gt32 = _mm256_cmpgt_epi32(b, _mm256_set1_epi32(INT32_MIN + 32));
        const __m256i k = _mm256_sub_epi32(zero, _mm256_add_epi32(_mm256_add_epi32(gt2, gt8), gt32));
        cls = _mm256_or_si256(cls, _mm256_slli_epi32(k, static_cast<int>(kClassBits)));
    }
    return cls;
}

template <bool kExtended, bool kAbove>
__attribute__((target("avx2"))) bool classify_avx2(const int32_t* v, const int32_t* above, uint32_t len,
                                                   uint8_t* bytes) {
    __m256i large = _mm256_setzero_si256();
    // The packs work within 128-bit halves; this puts the 4-byte groups back
    // in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    uint32_t j = 0;
    for (; j + 32 <= len; j += 32) {
        const int32_t* a = kAbove ? above + j : nullptr;
        const __m256i c0 = class_bytes8<kExtended, kAbove>(v + j, a, large);
        const __m256i c1 = class_bytes8<kExtended, kAbove>(v + j + 8, kAbove ? a + 8 : nullptr, large);
        const __m256i c2 = class_bytes8<kExtended, kAbove>(v + j + 16, kAbove ? a + 16 : nullptr, large);
        const __m256i c3 = class_bytes8<kExtended, kAbove>(v + j + 24, kAbove ? a + 24 : nullptr, large);
        const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(c0, c1), _mm256_packs_epi32(c2, c3));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + j), _mm256_permutevar8x32_epi32(packed, order));
    }
    const bool small = _mm256_testz_si256(_mm256_srli_epi32(large, 24), _mm256_srli_epi32(large, 24)) != 0;
    const bool rest = classify_sse2<kExtended, kAbove>(v + j, kAbove ? above + j : nullptr, len - j, bytes + j);
    return small && rest;
}
#endif
#endif

// Context of plane position p under the extended model (for runs that start
// inside a long stretch of zeros).
uint32_t context_at(const int32_t* plane, uint32_t width, uint64_t p) {
    const uint64_t x = p % width;
    const int32_t left = x > 0 ? plane[p - 1] : 0;
    const int32_t above = p >= width ? plane[p - width] : 0;
    return context_bits(left, above) >> kClassBits;
}

#ifndef RYK_ESTIMATE_SSE2
// Zero flags of 8 class bytes packed into 8 bits, byte i to bit i. Class
// bytes keep their low six bits below 34, so adding 0x7F to each cannot carry
// into the next byte: the top bit of each sum is set exactly when the class
// is nonzero.
inline uint32_t zero_flags8(const uint8_t* bytes) {
    uint64_t x;
    std::memcpy(&x, bytes, sizeof x);
    const uint64_t nonzero = ((x & 0x3F3F3F3F3F3F3F3Full) + 0x7F7F7F7F7F7F7F7Full) & 0x8080808080808080ull;
    const uint64_t zero = (~nonzero & 0x8080808080808080ull) >> 7;
    return static_cast<uint32_t>((zero * 0x0102040810204080ull) >> 56);
}
#endif

template <bool kExtended>
class PlaneCounter {
public:
    PlaneCounter(const int32_t* plane, uint32_t width, SymbolCounts& counts)
        : plane_(plane), width_(width), counts_(counts) {
#if RYK_ESTIMATE_AVX2
        avx2_ = __builtin_cpu_supports("avx2");
#endif
    }

    void count(uint32_t height, uint32_t base) {
        const uint64_t n = static_cast<uint64_t>(width_) * height;
        alignas(16) uint8_t bytes[kChunk];
        // Chunks run across row ends: only the context needs the rows.
        for (uint64_t p0 = 0; p0 < n; p0 += kChunk) {
            const auto len = static_cast<uint32_t>(std::min<uint64_t>(kChunk, n - p0));
            classify(p0, len, bytes);
            tally(bytes, len);
            find_runs(bytes, len, p0);
        }
        if (open_) emit_run(run_start_, n - run_start_, run_context_);
        fold(base);
    }

private:
    template <bool kAbove>
    bool classify_span(const int32_t* v, const int32_t* above, uint32_t len, uint8_t* bytes) const {
#if RYK_ESTIMATE_AVX2
        if (avx2_) return classify_avx2<kExtended, kAbove>(v, above, len, bytes);
#endif
#ifdef RYK_ESTIMATE_SSE2
        return classify_sse2<kExtended, kAbove>(v, above, len, bytes);
#else
        return classify_fast<kExtended, kAbove>(v, above, len, bytes);
#endif
    }

    // Step 1 for plane positions p0 .. p0 + len.
    void classify(uint64_t p0, uint32_t len, uint8_t* bytes) const {
        const int32_t* v = plane_ + p0;
        uint32_t j = 0;
        if (p0 == 0) {
            bytes[0] = static_cast<uint8_t>(value_class(v[0]));  // no neighbours: context 0
            j = 1;
        }
        bool exact = true;
        if (p0 + j < width_) {  // the first row has nothing above
            const auto end = static_cast<uint32_t>(std::min<uint64_t>(len, width_ - p0));
            exact = classify_span<false>(v + j, nullptr, end - j, bytes + j);
            j = end;
        }
        if (j < len) exact &= classify_span<true>(v + j, v + j - width_, len - j, bytes + j);
        if (!exact) {
            for (j = 0; j < len; ++j) {
                const uint32_t context = kExtended ? context_at(plane_, width_, p0 + j) : 0;
                bytes[j] = static_cast<uint8_t>(value_class(v[j]) | context << kClassBits);
            }
            return;
        }
        if constexpr (kExtended) {
            // The loops above took the previous row's last value as the left
            // neighbour of a row's first value; it has none.
            for (uint64_t r = (p0 + width_ - 1) / width_ * width_; r < p0 + len; r += width_) {
                if (r == 0) continue;
                const uint64_t i = r - p0;
                const uint32_t value_bits = bytes[i] & ((1u << kClassBits) - 1);
                bytes[i] = static_cast<uint8_t>(value_bits | context_bits(0, plane_[r - width_]));
            }
        }
    }

    // Step 2.
    void tally(const uint8_t* bytes, uint32_t len) {
        uint32_t j = 0;
        for (; j + 8 <= len; j += 8) {
            ++hist_[0][bytes[j]];
            ++hist_[1][bytes[j + 1]];
            ++hist_[2][bytes[j + 2]];
            ++hist_[3][bytes[j + 3]];
            ++hist_[0][bytes[j + 4]];
            ++hist_[1][bytes[j + 5]];
            ++hist_[2][bytes[j + 6]];
            ++hist_[3][bytes[j + 7]];
        }
        for (; j < len; ++j) ++hist_[j & 3][bytes[j]];
    }

    // Step 3: each 64-value word's zero mask, compared with itself shifted by
    // one (the bit below the first is whether a stretch of zeros is open),
    // marks where stretches of zeros start and end.
    void find_runs(uint8_t* bytes, uint32_t len, uint64_t first) {
        const uint32_t padded = (len + 15) & ~15u;
        for (uint32_t j = len; j < padded; ++j) bytes[j] = 1;  // non-zero filler
        for (uint32_t w0 = 0; w0 < len; w0 += 64) {
            const uint32_t valid = std::min(64u, len - w0);
            uint64_t zeros = 0;
#ifdef RYK_ESTIMATE_SSE2
            const __m128i class_mask = _mm_set1_epi8(static_cast<char>((1u << kClassBits) - 1));
            for (uint32_t g = 0; g * 16 < valid; ++g) {
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + w0 + 16 * g));
                const __m128i z = _mm_cmpeq_epi8(_mm_and_si128(b, class_mask), _mm_setzero_si128());
                zeros |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(z))) << (16 * g);
            }
#else
            for (uint32_t g = 0; g * 8 < valid; ++g)
                zeros |= static_cast<uint64_t>(zero_flags8(bytes + w0 + 8 * g)) << (8 * g);
#endif
            uint64_t edges = zeros ^ ((zeros << 1) | static_cast<uint64_t>(open_));
            if (valid < 64) edges &= (uint64_t{1} << valid) - 1;
            while (edges != 0) {
                const auto b = static_cast<uint32_t>(std::countr_zero(edges));
                edges &= edges - 1;
                const uint64_t pos = first + w0 + b;
                if (!open_) {
                    run_start_ = pos;
                    if constexpr (kExtended) run_context_ = bytes[w0 + b] >> kClassBits;
                } else {
                    emit_run(run_start_, pos - run_start_, run_context_);
                }
                open_ = !open_;
            }
        }
    }

    // A stretch of `length` zeros from plane position `start`: runs of 255
    // and the rest, each in the context of its own first zero.
    void emit_run(uint64_t start, uint64_t length, uint32_t context) {
        if (length < kMaxRun) [[likely]] {
            ++counts_.runs[length - 1];
            ++markers_[context];
            return;
        }
        while (length > 0) {
            const auto m = static_cast<uint32_t>(std::min<uint64_t>(length, kMaxRun));
            ++counts_.runs[m - 1];
            ++markers_[context];
            length -= m;
            start += m;
            if (length > 0 && kExtended) context = context_at(plane_, width_, start);
        }
    }

    void fold(uint32_t base) {
        constexpr uint32_t kContextsUsed = kExtended ? 4 : 1;
        for (uint32_t k = 0; k < kContextsUsed; ++k) {
            uint32_t* classes = counts_.classes[base + k];
            for (uint32_t c = 1; c < static_cast<uint32_t>(kClassSymbols); ++c) {
                const uint32_t i = (k << kClassBits) | c;
                const uint32_t h = hist_[0][i] + hist_[1][i] + hist_[2][i] + hist_[3][i];
                classes[c] += h;
                counts_.remainder_bits += uint64_t{h} * (c - 1);
            }
            classes[0] += markers_[k];
        }
    }

    const int32_t* plane_;
    uint32_t width_;
    SymbolCounts& counts_;
    uint32_t hist_[4][256] = {};
    uint32_t markers_[4] = {};
    bool open_ = false;
    bool avx2_ = false;
    uint64_t run_start_ = 0;
    uint32_t run_context_ = 0;
};

// Sink for the coder's walk.
struct WalkTally {
    SymbolCounts& counts;

    void value(uint32_t context, int32_t v) {
        const uint32_t c = coding::detail::magnitude_class(coding::detail::zigzag(v));
        ++counts.classes[context][c];
        counts.remainder_bits += c - 1;
    }
    void run(uint32_t context, uint32_t length) {
        ++counts.classes[context][0];
        ++counts.runs[length - 1];
    }
};

}  // namespace

void count_symbols(const int32_t* values, uint32_t width, uint32_t height, bool extended, bool two_planes,
                   SymbolCounts& counts) {
    const std::size_t n = static_cast<std::size_t>(width) * height;
    if (n == 0) return;
    for (uint32_t p = 0; p < (two_planes ? 2u : 1u); ++p) {
        const int32_t* plane = values + p * n;
        if (extended)
            PlaneCounter<true>(plane, width, counts).count(height, 4 * p);
        else
            PlaneCounter<false>(plane, width, counts).count(height, 4 * p);
    }
}

void count_symbols_by_walk(const int32_t* values, uint32_t width, uint32_t height, bool extended, bool two_planes,
                           SymbolCounts& counts) {
    WalkTally tally{counts};
    coding::detail::walk_planes(values, width, height, extended, two_planes, tally);
}

}  // namespace detail

namespace {

// Subtracts h log2(h / total) for the nonzero cells in order from `bits`,
// each step one fused multiply-add, with h / total taken as h * (1 / total).
double accumulate_entropy(double bits, const uint32_t* counts, int size, uint64_t total) {
    if (total == 0) return bits;
    const double inv = 1.0 / static_cast<double>(total);
    for (int s = 0; s < size; ++s) {
        if (counts[s] == 0) continue;
        const double h = static_cast<double>(counts[s]);
        bits = std::fma(-h, std::log2(h * inv), bits);
    }
    return bits;
}

}  // namespace

double estimate_shannon_bits(std::vector<int> const& values, coding::CodingParameters const* params, unsigned width,
                             unsigned height, double* class_bits, double* zero_run_bits, double* remainder_bits) {
    const uint64_t n = uint64_t{width} * height;
    const bool extended = params != nullptr && params->context_model == 1;
    const bool two_planes = params != nullptr && params->fractional_precision;
    if (values.size() < (two_planes ? 2 * n : n))
        throw std::invalid_argument("estimate_shannon_bits: the value vector is shorter than the block's planes");

    detail::SymbolCounts counts;
    detail::count_symbols(values.data(), width, height, extended, two_planes, counts);

    double sc = 0.0;
    for (int k = 0; k < detail::kCostContexts; ++k) {
        uint64_t symbols = 0;
        for (int s = 0; s < detail::kClassSymbols; ++s) symbols += counts.classes[k][s];
        sc = accumulate_entropy(sc, counts.classes[k], detail::kClassSymbols, symbols);
    }
    uint64_t run_count = 0;
    for (const uint32_t r : counts.runs) run_count += r;
    const double sr = accumulate_entropy(0.0, counts.runs, detail::kRunSymbols, run_count);
    const double sb = static_cast<double>(counts.remainder_bits);

    if (class_bits != nullptr) *class_bits = sc;
    if (zero_run_bits != nullptr) *zero_run_bits = sr;
    if (remainder_bits != nullptr) *remainder_bits = sb;
    return (sb + sc) + sr;
}

}  // namespace ryk::analyzer
