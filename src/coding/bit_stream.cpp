/*
 * Holds the bit writer's padding and reset, and the bit-count error.
 */
#include <stdexcept>
#include <string>

#include "coding/coding.hpp"

namespace ryk::coding {

namespace detail {
void throw_bad_bit_count(uint32_t count) {
    throw std::invalid_argument("bit count must be at most 32, got " + std::to_string(count));
}
}  // namespace detail

void BitWriter::pad_to_byte() {
    if (bit_count == 0) return;
    // Three waiting bits 101 become 10100000; the cast drops stale higher bits.
    bytes.push_back(static_cast<uint8_t>(bit_buffer << (8 - bit_count)));
    bit_buffer = 0;
    bit_count = 0;
}

void BitWriter::clear() {
    bytes.clear();
    bit_buffer = 0;
    bit_count = 0;
}

}  // namespace ryk::coding
