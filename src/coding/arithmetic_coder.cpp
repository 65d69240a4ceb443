#include "coding/coding.hpp"

namespace ryk::coding {

// Two or more bits pick a point inside the final interval: bit 30 of low
// followed by its opposite, after the bits still deferred. The decoder reads
// the zero bits beyond the last byte as the rest of that point.
void ArithmeticEncoder::flush() {
    ++pending_bits_;
    const uint32_t bit = (low_ >> 30) & 1u;
    writer_.write_bits(bit, 1);
    write_pending(bit ^ 1u);
    writer_.pad_to_byte();
}

}  // namespace ryk::coding
