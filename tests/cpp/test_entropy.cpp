// Empirical entropy of value vectors and histograms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "analyzer/analyzer.hpp"

using ryk::analyzer::calculate_entropy;

namespace {

// The defining computation: sort, group equal neighbours, sum -p log2 p in
// ascending order of value with one fused multiply-add per group.
double sorted_reference(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    double h = 0.0;
    for (std::size_t i = 0; i < v.size();) {
        std::size_t j = i;
        while (j < v.size() && v[j] == v[i]) ++j;
        const double p = static_cast<double>(j - i) / static_cast<double>(v.size());
        h = std::fma(-p, std::log2(p), h);
        i = j;
    }
    return h;
}

}  // namespace

TEST(Entropy, WorkedValues) {
    EXPECT_EQ(calculate_entropy(std::vector<int>{3, 3, 5, 7}), 1.5);
    EXPECT_EQ(calculate_entropy(std::vector<float>{2.5f, 2.5f}), 0.0);
    EXPECT_EQ(calculate_entropy(std::vector<int>{}), 0.0);
    EXPECT_EQ(calculate_entropy(std::vector<float>{}), 0.0);
    EXPECT_EQ(calculate_entropy(std::vector<float>{-0.0f, 0.0f, 1.0f, 1.0f}), 1.0);  // -0 and +0 are one group
    EXPECT_EQ(calculate_entropy({{1, 2}, {2, 2}, {9, 0}}, 4), 1.0);
    EXPECT_EQ(calculate_entropy({{1, 2}}, 0), 0.0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(calculate_entropy(std::vector<float>{nan, 1.0f, nan, 2.0f}), 1.5);  // NaNs form one group
}

TEST(Entropy, IntegerEntropyIsBitIdenticalToSorting) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t n = 1 + rng() % 5000;
        const int spread = trial % 4 == 0 ? std::numeric_limits<int>::max() : 1 + static_cast<int>(rng() % 3000);
        std::vector<int> v(n);
        for (auto& x : v) x = static_cast<int>(rng() % static_cast<unsigned>(spread)) - spread / 2;
        if (trial % 7 == 0) v[0] = std::numeric_limits<int>::min();
        if (trial % 9 == 0) v[n - 1] = std::numeric_limits<int>::max();
        EXPECT_EQ(calculate_entropy(v), sorted_reference(v)) << trial;
    }
}
