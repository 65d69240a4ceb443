// Analysis: entropy and bit-cost estimators, the predictor selector and the
// analysis report.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace ryk::coding {
struct PipelineContext;
}  // namespace ryk::coding

namespace ryk::analyzer {

/// Empirical entropy in bits per value (0 for an empty vector). NaNs sort
/// after every number and form one group of their own.
double calculate_entropy(std::vector<float> const& values);
/// Empirical entropy in bits per value (0 for an empty vector).
double calculate_entropy(std::vector<int> const& values);
/// Entropy in bits per value of a histogram of value counts, given the total
/// count (0 when total is 0). The counts need not sum to `total`.
double calculate_entropy(std::unordered_map<int, std::size_t> const& histogram, std::size_t total);

/// Estimated bits of coding a width x height block of `values` with the
/// residual stream coder: the same zero runs, magnitude classes per coding
/// context and remainder bits, each symbol stream priced at its empirical
/// order-0 entropy (remainder bits at one bit each). It ignores the coder's
/// adaptation and termination costs. With a null `context`, one plane in
/// context 0; otherwise the context's model, and a second plane of another
/// width x height values when its `fractional_precision` is set. Each
/// non-null output receives its part of the total: (remainder + class) +
/// zero-run bits. Pure and allocation-free; safe on any number of threads.
/// Throws std::invalid_argument when `values` is shorter than the planes.
double estimate_shannon_bits(std::vector<int> const& values, coding::PipelineContext const* context, unsigned width,
                             unsigned height, double* class_bits, double* zero_run_bits, double* remainder_bits);

}  // namespace ryk::analyzer
