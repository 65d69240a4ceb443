// Fields of a coded block shared by the superblock encoder and decoder.
//
// Predictor pipeline: predictor byte (residual predictor id x 32 + predictor
// id), the remainder byte at fractional precision, the parameter count and
// 32-bit parameters, the residual parameter count and parameters when a
// residual predictor is used, then the NoData flag bit, the NoData runs when
// it is set, the arithmetic-coded values and zero padding to a byte. The
// wavelet pipeline starts at the NoData flag. Fields are MSB-first, unaligned.
#pragma once

#include <cstdint>

#include "coding/coding.hpp"

namespace ryk::coding {

/// Remainder byte: the remainder plane is coded as plain values.
inline constexpr uint32_t kRemainderRaw = 254;
/// Remainder byte: neither a remainder predictor nor a raw plane.
inline constexpr uint32_t kRemainderNone = 255;

/// A run length as 8-bit fields: 0xFF 0x00 for every 255, then the rest (0 to 254).
inline void write_run_length(BitWriter& out, uint64_t length) {
    for (; length >= 255; length -= 255) {
        out.write_bits(0xFF, 8);
        out.write_bits(0x00, 8);
    }
    out.write_bits(static_cast<uint32_t>(length), 8);
}

/// Reads one run length written by write_run_length: adds up 8-bit fields
/// until one is not 0xFF, skipping the field that follows each 0xFF. Ends on
/// any input, since bits past the end of the payload read as 0.
inline uint64_t read_run_length(BitReader& in) {
    uint32_t field = in.read_bits(8);
    uint64_t length = field;
    while (field == 0xFF) {
        in.read_bits(8);
        field = in.read_bits(8);
        length += field;
    }
    return length;
}

}  // namespace ryk::coding
