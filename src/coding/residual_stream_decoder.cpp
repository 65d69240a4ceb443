#include <algorithm>
#include <stdexcept>

#include "coding/residual_symbols.hpp"
#include "ryk/coding.hpp"

namespace ryk::coding {

namespace {

// Mirrors detail::walk_plane. The contexts come from the values decoded so
// far; a run length that would pass the end of the plane (only in a corrupt
// stream) is cut there, so every position is written exactly once.
template <bool Extended>
void decode_plane(int32_t* plane, uint32_t width, uint32_t height, uint32_t base, ArithmeticDecoder& decoder,
                  EncodingContext& models, bool equiprobable_bits) {
    const std::size_t n = static_cast<std::size_t>(width) * height;
    std::size_t i = 0;
    uint32_t x = 0;
    uint32_t y = 0;
    while (i < n) {
        int32_t* row = plane + static_cast<std::size_t>(y) * width;
        uint32_t context = base;
        if constexpr (Extended) context = detail::extended_context(row, y > 0 ? row - width : nullptr, x, base);
        FrequencyTable& table = models.magnitude_class_models[context];
        const uint32_t symbol = decoder.decode(table);
        table.increment(symbol);
        if (symbol != 0) {
            // The leading one, then the symbol - 1 bits below it.
            uint32_t u = 1;
            for (uint32_t b = 1; b < symbol; ++b) {
                const uint32_t bit = equiprobable_bits ? decoder.decode_equiprobable_bit()
                                                       : decoder.decode(models.remainder_bit_model);
                u = (u << 1) | bit;
            }
            row[x] = detail::unzigzag(u);
            ++i;
            if (++x == width) {
                x = 0;
                ++y;
            }
        } else {
            const uint32_t r = decoder.decode(models.zero_run_model);
            models.zero_run_model.increment(r);
            const std::size_t length = std::min<std::size_t>(std::size_t{r} + 1, n - i);
            std::fill_n(plane + i, length, 0);
            i += length;
            y = static_cast<uint32_t>(i / width);
            x = static_cast<uint32_t>(i - static_cast<std::size_t>(y) * width);
        }
    }
}

}  // namespace

void decode_stream(std::vector<int>& values, unsigned width, unsigned height, PipelineContext const& context,
                   ArithmeticDecoder& decoder, EncodingContext& models) {
    const uint64_t n = uint64_t{width} * height;
    const uint64_t needed = context.fractional_precision ? 2 * n : n;
    if (values.size() < needed)
        throw std::invalid_argument("decode_stream: the value vector is shorter than the block's planes");
    if (n == 0) return;
    const bool extended = context.context_model == 1;
    const bool equiprobable_bits = models.remainder_bit_model.symbol_count() == 2 &&
                                     models.remainder_bit_model.total() == 2;
    const int planes = context.fractional_precision ? 2 : 1;
    for (int p = 0; p < planes; ++p) {
        int32_t* plane = values.data() + static_cast<std::size_t>(p) * n;
        const uint32_t base = p == 0 ? 0u : 4u;
        if (extended)
            decode_plane<true>(plane, width, height, base, decoder, models, equiprobable_bits);
        else
            decode_plane<false>(plane, width, height, base, decoder, models, equiprobable_bits);
    }
}

}  // namespace ryk::coding
