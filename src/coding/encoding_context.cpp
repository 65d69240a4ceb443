/*
 * Builds the starting tables that the stream decoder adapts as it reads, and puts them back to
 * those counts on reset, so one context can serve several independent streams.
 */
#include "coding/coding.hpp"

namespace ryk::coding {

namespace {

// Initial counts 2^(k-1), ..., 4, 2 then 1 for the rest: small symbols
// (short runs, small classes) start out probable.
FrequencyTable make_table(uint32_t symbol_count, std::initializer_list<uint32_t> head) {
    std::vector<uint32_t> counts(symbol_count, 1u);
    // The head must fit in symbol_count entries, as the copy checks no bound.
    std::copy(head.begin(), head.end(), counts.begin());
    return FrequencyTable(std::move(counts));
}

// Symbol 0 announces a zero run, 1 to 32 a code's bit length; 0 starts with 16 of 59.
FrequencyTable magnitude_class_table() { return make_table(33, {16, 8, 4, 2}); }

}  // namespace

EncodingContext::EncodingContext()
    : magnitude_class_models{magnitude_class_table(), magnitude_class_table(), magnitude_class_table(),
                             magnitude_class_table(), magnitude_class_table(), magnitude_class_table(),
                             magnitude_class_table(), magnitude_class_table()},
      zero_run_model(make_table(255, {8, 4, 2})),
      remainder_bit_model(2u) {}

void EncodingContext::reset() {
    for (auto& model : magnitude_class_models) model.reset();
    zero_run_model.reset();
    remainder_bit_model.reset();
}

}  // namespace ryk::coding
