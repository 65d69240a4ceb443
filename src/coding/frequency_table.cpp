/*
 * Keeps symbol counts together with their running sums, which give each symbol its share of the
 * coder's interval: symbol s owns cumulative_[s] up to cumulative_[s + 1]. Construction rejects
 * counts that would break the coding arithmetic, then saves a copy for reset. Whatever changes the
 * counts must also renew the sums and total_.
 */
#include <numeric>
#include <stdexcept>
#include <string>

#include "coding/coding.hpp"

namespace ryk::coding {

namespace detail {
void throw_symbol_out_of_range(uint32_t symbol, uint32_t symbol_count) {
    throw std::out_of_range("symbol " + std::to_string(symbol) + " outside a frequency table of " +
                            std::to_string(symbol_count) + " symbols");
}
}  // namespace detail

namespace {

// Keeps range * cumulative inside 64 bits and every symbol's share of an
// interval of more than 2^30 non-empty.
constexpr uint64_t kMaxInitialTotal = uint64_t{1} << 24;

std::vector<uint32_t> checked(std::vector<uint32_t> counts) {
    if (counts.empty()) throw std::invalid_argument("a frequency table needs at least one symbol");
    // Summed in 64 bits so that large 32-bit counts cannot wrap past the limit check.
    uint64_t sum = 0;
    for (const uint32_t c : counts) {
        if (c == 0) throw std::invalid_argument("every count of a frequency table must be at least 1");
        sum += c;
    }
    if (sum > kMaxInitialTotal) throw std::invalid_argument("the counts of a frequency table must sum to at most 2^24");
    return counts;
}

std::vector<uint32_t> ones(uint32_t symbol_count) {
    if (symbol_count == 0) throw std::invalid_argument("a frequency table needs at least one symbol");
    // Checked before the vector is allocated, so an oversized count costs no memory.
    if (symbol_count > kMaxInitialTotal)
        throw std::invalid_argument("a frequency table holds at most 2^24 symbols");
    return std::vector<uint32_t>(symbol_count, 1u);
}

}  // namespace

// The other two members are built from frequencies_, so it must be declared before them.
FrequencyTable::FrequencyTable(std::vector<uint32_t> frequencies)
    : frequencies_(checked(std::move(frequencies))),
      cumulative_(frequencies_.size() + 1, 0u),
      initial_frequencies_(frequencies_) {
    rebuild();
}

FrequencyTable::FrequencyTable(uint32_t symbol_count) : FrequencyTable(ones(symbol_count)) {}

void FrequencyTable::rebuild() {
    cumulative_[0] = 0;
    std::partial_sum(frequencies_.begin(), frequencies_.end(), cumulative_.begin() + 1);
    total_ = cumulative_.back();
}

void FrequencyTable::reset() {
    // Same sizes, so these copy without allocating.
    frequencies_ = initial_frequencies_;
    rebuild();
}

void FrequencyTable::rescale() {
    uint32_t* freq = frequencies_.data();
    uint32_t* cum = cumulative_.data();
    const uint32_t n = symbol_count();
    for (uint32_t i = 0; i < n; ++i) {
        // Halving keeps at least 1, since a zero count would leave its symbol no interval: 5, 1, 2
        // become 2, 1, 1, with sums 0, 2, 3, 4.
        const uint32_t half = freq[i] >> 1;
        freq[i] = half > 0 ? half : 1u;
        cum[i + 1] = cum[i] + freq[i];
    }
    total_ = cum[n];
}

}  // namespace ryk::coding
