// The binary range encoder of the compact model (carry-propagating, 32-bit
// range, bytes out most significant first). See docs/compact-format.md.
#pragma once

#include <cstdint>
#include <vector>

#include "compact/adaptive_bit.hpp"

namespace ryk::compact {

class RangeEncoder {
public:
    explicit RangeEncoder(std::vector<uint8_t>& out) : out_(out) {}

    /// Codes `bit` with the adaptive probability `prob`, then adapts it with
    /// the shift limit `max_shift`.
    void encode(AdaptiveBit& prob, uint32_t bit, uint32_t max_shift) {
        encode_with(prob.p0, bit);
        prob.update(bit, max_shift);
    }

    /// Codes `bit` with the probability of a 0 `p0` (units of 2^-16, 1 ..
    /// 65535), adapting nothing.
    void encode_with(uint32_t p0, uint32_t bit) {
        const uint32_t bound = (range_ >> kProbabilityBits) * p0;
        if (bit == 0) {
            range_ = bound;
        } else {
            low_ += bound;
            range_ -= bound;
        }
        normalise();
    }

    /// Codes the low `count` bits of `value` (count <= 31), most significant
    /// first, each with probability one half.
    void encode_direct(uint32_t value, uint32_t count) {
        while (count > 0) {
            --count;
            range_ >>= 1;
            if ((value >> count) & 1u) low_ += range_;
            normalise();
        }
    }

    /// Emits the bytes that pin the final interval. Call once, at the end.
    void flush() {
        for (int i = 0; i < 5; ++i) shift_low();
    }

private:
    void normalise() {
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            shift_low();
        }
    }

    // The top byte of `low` is held back (in cache_, with a run of 0xFF bytes
    // after it counted in pending_) until a carry out of bit 32 can no longer
    // change it.
    void shift_low() {
        if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
            const auto carry = static_cast<uint8_t>(low_ >> 32);
            uint8_t byte = cache_;
            do {
                out_.push_back(static_cast<uint8_t>(byte + carry));
                byte = 0xFF;
            } while (--pending_ != 0);
            cache_ = static_cast<uint8_t>(static_cast<uint32_t>(low_) >> 24);
        }
        ++pending_;
        low_ = (low_ & 0x00FFFFFFu) << 8;
    }

    std::vector<uint8_t>& out_;
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint8_t cache_ = 0;
    uint64_t pending_ = 1;
};

}  // namespace ryk::compact
