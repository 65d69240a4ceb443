#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "coding/residual_symbols.hpp"
#include "ryk/analyzer.hpp"
#include "ryk/coding.hpp"

namespace ryk::analyzer {

namespace {

constexpr int kContexts = 8;
constexpr int kClasses = 33;

// Fixed-size tallies of the symbols the stream coder would code; lives on the
// stack of one estimate.
struct SymbolCounts {
    uint32_t classes[kContexts][kClasses] = {};  // [context][class]; class 0 = zero-run marker
    uint32_t runs[coding::detail::kMaxZeroRun] = {};  // [length - 1]
    uint64_t remainder_bits = 0;

    void value(uint32_t context, int32_t v) {
        const uint32_t c = coding::detail::magnitude_class(coding::detail::zigzag(v));
        ++classes[context][c];
        remainder_bits += c - 1;
    }

    void run(uint32_t context, uint32_t length) {
        ++classes[context][0];
        ++runs[length - 1];
    }
};

// Subtracts h log2(h / total) for the nonzero cells in order from `bits`,
// each step one fused multiply-add, with h / total taken as h * (1 / total).
double accumulate_entropy(double bits, const uint32_t* counts, int size, uint64_t total) {
    if (total == 0) return bits;
    const double inv = 1.0 / static_cast<double>(total);
    for (int s = 0; s < size; ++s) {
        if (counts[s] == 0) continue;
        const double h = static_cast<double>(counts[s]);
        bits = std::fma(-h, std::log2(h * inv), bits);
    }
    return bits;
}

}  // namespace

double estimate_shannon_bits(std::vector<int> const& values, coding::PipelineContext const* context, unsigned width,
                             unsigned height, double* class_bits, double* zero_run_bits, double* remainder_bits) {
    const uint64_t n = uint64_t{width} * height;
    const bool extended = context != nullptr && context->context_model == 1;
    const bool two_planes = context != nullptr && context->fractional_precision;
    if (values.size() < (two_planes ? 2 * n : n))
        throw std::invalid_argument("estimate_shannon_bits: the value vector is shorter than the block's planes");

    SymbolCounts counts;
    coding::detail::walk_planes(values.data(), width, height, extended, two_planes, counts);

    double sc = 0.0;
    for (int k = 0; k < kContexts; ++k) {
        uint64_t symbols = 0;
        for (int s = 0; s < kClasses; ++s) symbols += counts.classes[k][s];
        sc = accumulate_entropy(sc, counts.classes[k], kClasses, symbols);
    }
    uint64_t run_count = 0;
    for (const uint32_t r : counts.runs) run_count += r;
    const double sr = accumulate_entropy(0.0, counts.runs, static_cast<int>(coding::detail::kMaxZeroRun), run_count);
    const double sb = static_cast<double>(counts.remainder_bits);

    if (class_bits != nullptr) *class_bits = sc;
    if (zero_run_bits != nullptr) *zero_run_bits = sr;
    if (remainder_bits != nullptr) *remainder_bits = sb;
    return (sb + sc) + sr;
}

}  // namespace ryk::analyzer
