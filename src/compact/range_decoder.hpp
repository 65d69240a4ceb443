// The binary range decoder of the compact model: the mirror of RangeEncoder.
// Bytes past the end of the input read as 0 and are counted, so corrupt input
// never reads outside its buffer; the caller rejects a block that overran.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compact/adaptive_bit.hpp"

namespace ryk::compact {

class RangeDecoder {
public:
    RangeDecoder(const uint8_t* data, std::size_t size) : data_(data), size_(size) {
        for (int i = 0; i < 5; ++i) code_ = (code_ << 8) | next_byte();
    }

    uint32_t decode(AdaptiveBit& prob, uint32_t max_shift) {
        const uint32_t bit = decode_with(prob.p0);
        prob.update(bit, max_shift);
        return bit;
    }

    /// Decodes a bit with the probability of a 0 `p0` (units of 2^-16, 1 ..
    /// 65535), adapting nothing.
    uint32_t decode_with(uint32_t p0) {
        const uint32_t bound = (range_ >> kProbabilityBits) * p0;
        // Without branches: the bit is hard to predict, and the caller
        // branches on it anyway.
        const uint32_t bit = code_ >= bound ? 1u : 0u;
        const uint32_t mask = 0u - bit;
        code_ -= bound & mask;
        range_ = (bound & ~mask) | ((range_ - bound) & mask);
        normalise();
        return bit;
    }

    uint32_t decode_direct(uint32_t count) {
        uint32_t value = 0;
        while (count > 0) {
            --count;
            range_ >>= 1;
            // code_ < 2 * range_ here unless the input is corrupt; either way
            // the subtraction keeps code_ below the new range or the result is
            // merely wrong, never undefined.
            const uint32_t bit = code_ >= range_ ? 1u : 0u;
            if (bit) code_ -= range_;
            value = (value << 1) | bit;
            normalise();
        }
        return value;
    }

    /// Bytes requested past the end of the input.
    std::size_t overrun() const { return overrun_; }
    /// Input bytes not consumed.
    std::size_t unread() const { return pos_ < size_ ? size_ - pos_ : 0; }

private:
    void normalise() {
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            code_ = (code_ << 8) | next_byte();
        }
    }

    uint32_t next_byte() {
        if (pos_ < size_) return data_[pos_++];
        ++overrun_;
        return 0;
    }

    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::size_t overrun_ = 0;
    uint32_t code_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
};

}  // namespace ryk::compact
