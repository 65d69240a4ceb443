/*
 * Turns a block's residual planes into arithmetic-coded symbols. encode_stream checks the input
 * size, then walk_planes drives a StreamCoder, which codes a nonzero value as magnitude class plus
 * low bits and a zero run as class 0 plus length. Class and run-length models adapt as they go, so
 * decoding must repeat the same updates in the same order.
 */
#include <stdexcept>
#include <type_traits>

#include "coding/residual_symbols.hpp"
#include "coding/coding.hpp"

namespace ryk::coding {

static_assert(std::is_same_v<int, int32_t>, "residuals are 32-bit ints");

namespace {

// Codes the symbols of detail::walk_planes.
class StreamCoder {
public:
    StreamCoder(ArithmeticEncoder& encoder, EncodingContext& models)
        : encoder_(encoder),
          models_(models),
          // The remainder model is never adapted, so it is {1, 1} unless a
          // caller changed it; the dedicated half-probability path gives the
          // same bits and skips the divisions.
          equiprobable_bits_(models.remainder_bit_model.symbol_count() == 2 &&
                                     models.remainder_bit_model.total() == 2) {}

    // v must be nonzero: zero has class 0, and c - 1 would wrap. Example: -3 zigzags to 5 (binary
    // 101), so class 3 is coded, then bits 0 and 1.
    void value(uint32_t context, int32_t v) {
        const uint32_t u = detail::zigzag(v);
        const uint32_t c = detail::magnitude_class(u);
        FrequencyTable& table = models_.magnitude_class_models[context];
        encoder_.encode(table, c);
        // Update only after coding, since a decoder learns c from the old counts.
        table.increment(c);
        // The c - 1 bits below the leading one, most significant first.
        for (uint32_t b = c - 1; b-- > 0;) {
            const uint32_t bit = (u >> b) & 1u;
            if (equiprobable_bits_)
                encoder_.encode_equiprobable_bit(bit);
            else
                encoder_.encode(models_.remainder_bit_model, bit);
        }
    }

    void run(uint32_t context, uint32_t length) {
        FrequencyTable& table = models_.magnitude_class_models[context];
        encoder_.encode(table, 0);
        table.increment(0);
        // Lengths 1 to 255 map to symbols 0 to 254.
        encoder_.encode(models_.zero_run_model, length - 1);
        models_.zero_run_model.increment(length - 1);
    }

private:
    ArithmeticEncoder& encoder_;
    EncodingContext& models_;
    bool equiprobable_bits_;
};

}  // namespace

void encode_stream(std::vector<int> const& values, unsigned width, unsigned height, CodingParameters const& params,
                   ArithmeticEncoder& encoder, EncodingContext& models) {
    const uint64_t n = uint64_t{width} * height;
    const uint64_t needed = params.fractional_precision ? 2 * n : n;
    // The walk gets a bare pointer, so this check alone bounds its reads; surplus values are
    // ignored.
    if (values.size() < needed)
        throw std::invalid_argument("encode_stream: the value vector is shorter than the block's planes");
    StreamCoder coder(encoder, models);
    detail::walk_planes(values.data(), width, height, params.context_model == 1, params.fractional_precision,
                        coder);
}

}  // namespace ryk::coding
