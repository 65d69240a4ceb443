#include <algorithm>
#include <cmath>
#include <cstdint>

#include "analyzer/analyzer.hpp"

namespace ryk::analyzer {
namespace {

// Sums -p log2 p over groups of equal neighbours of a sorted sequence, in
// ascending order of value; each step is one fused multiply-add.
template <typename T, typename Equal>
double sorted_entropy(const std::vector<T>& sorted, Equal equal) {
    const double n = static_cast<double>(sorted.size());
    double h = 0.0;
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i + 1;
        while (j < sorted.size() && equal(sorted[j], sorted[i])) ++j;
        const double p = static_cast<double>(j - i) / n;
        h = std::fma(-p, std::log2(p), h);
        i = j;
    }
    return h;
}

}  // namespace

double calculate_entropy(std::vector<float> const& values) {
    if (values.empty()) return 0.0;
    std::vector<float> sorted(values);
    // IEEE comparisons do not order NaN; put every NaN last, as one group.
    std::sort(sorted.begin(), sorted.end(), [](float a, float b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    });
    return sorted_entropy(sorted, [](float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); });
}

double calculate_entropy(std::vector<int> const& values) {
    if (values.empty()) return 0.0;
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(*hi) - *lo) + 1;
    if (span <= 4 * values.size() + 1024) {
        // Counting visits the groups in the same ascending order as sorting
        // does, so the sum is bit-identical, in linear time.
        std::vector<uint32_t> counts(span, 0);
        for (int v : values) ++counts[static_cast<uint64_t>(static_cast<int64_t>(v) - *lo)];
        const double n = static_cast<double>(values.size());
        double h = 0.0;
        for (uint32_t c : counts) {
            if (c == 0) continue;
            const double p = static_cast<double>(c) / n;
            h = std::fma(-p, std::log2(p), h);
        }
        return h;
    }
    std::vector<int> sorted(values);
    std::sort(sorted.begin(), sorted.end());
    return sorted_entropy(sorted, [](int a, int b) { return a == b; });
}

double calculate_entropy(std::unordered_map<int, std::size_t> const& histogram, std::size_t total) {
    if (total == 0) return 0.0;
    const double n = static_cast<double>(total);
    double h = 0.0;
    for (const auto& [value, count] : histogram) {
        if (count == 0) continue;
        const double p = static_cast<double>(count) / n;
        h = std::fma(-p, std::log2(p), h);
    }
    return h;
}

}  // namespace ryk::analyzer
