// Analysis: entropy and bit-cost estimators, the predictor selector and the
// analysis report.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace ryk::analyzer {

/// Empirical entropy in bits per value (0 for an empty vector). NaNs sort
/// after every number and form one group of their own.
double calculate_entropy(std::vector<float> const& values);
/// Empirical entropy in bits per value (0 for an empty vector).
double calculate_entropy(std::vector<int> const& values);
/// Entropy in bits per value of a histogram of value counts, given the total
/// count (0 when total is 0). The counts need not sum to `total`.
double calculate_entropy(std::unordered_map<int, std::size_t> const& histogram, std::size_t total);

}  // namespace ryk::analyzer
