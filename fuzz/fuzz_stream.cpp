// decode_stream on arbitrary bytes with random plane sizes and settings. It
// never fails and writes every position; re-encoding what it decoded and
// decoding that again must give the same values.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_inputs.hpp"
#include "coding/coding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using ryk::fuzz::StreamSettings;
    if (size < StreamSettings::kBytes) return 0;
    const StreamSettings s = StreamSettings::parse(data);
    const ryk::coding::CodingParameters params =
        ryk::coding::CodingParameters::make(s.fractional ? 0.5 : 1.0, s.context_model, 0, false, 1);
    const std::size_t n = std::size_t{s.width} * s.height * (s.fractional ? 2 : 1);

    const std::vector<uint8_t> payload(data + StreamSettings::kBytes, data + size);
    // A guard value after the planes, which decode_stream must never touch.
    std::vector<int> values(n + 1, 0x5A5A5A5A);
    ryk::coding::EncodingContext models;
    {
        ryk::coding::BitReader in(payload);
        ryk::coding::ArithmeticDecoder decoder(in);
        decode_stream(values, s.width, s.height, params, decoder, models);
    }
    if (values[n] != 0x5A5A5A5A) __builtin_trap();
    values.resize(n);

    ryk::coding::BitWriter out;
    {
        ryk::coding::ArithmeticEncoder encoder(out);
        models.reset();
        encode_stream(values, s.width, s.height, params, encoder, models);
        encoder.flush();
        out.pad_to_byte();
    }
    std::vector<int> again(n, 0x5A5A5A5A);
    models.reset();
    ryk::coding::BitReader in(out.bytes);
    ryk::coding::ArithmeticDecoder decoder(in);
    decode_stream(again, s.width, s.height, params, decoder, models);
    if (again != values || in.overrun_bits > 32) __builtin_trap();
    return 0;
}
