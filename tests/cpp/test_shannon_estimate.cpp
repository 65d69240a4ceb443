// The Shannon bit-cost estimate must walk exactly the coder's symbolisation
// (runs, contexts, planes) and sum the per-context entropies in a fixed order.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "analyzer/analyzer.hpp"
#include "coding/coding.hpp"

namespace ryk::analyzer {
namespace {

using coding::CodingParameters;

struct Parts {
    double total, class_bits, run_bits, remainder_bits;
};

Parts estimate(std::vector<int> const& values, CodingParameters const* params, unsigned w, unsigned h) {
    Parts p{};
    p.total = estimate_shannon_bits(values, params, w, h, &p.class_bits, &p.run_bits, &p.remainder_bits);
    return p;
}

CodingParameters params_of(int context_model, bool two_planes) {
    return CodingParameters::make(two_planes ? 0.5 : 1.0, context_model, 0, false, 1);
}

TEST(ShannonEstimate, ThousandZerosAreFourRuns) {
    // Runs of 255, 255, 255, 235: run symbols {254: 3, 234: 1}.
    const Parts p = estimate(std::vector<int>(1000, 0), nullptr, 1000, 1);
    EXPECT_EQ(p.class_bits, 0.0);
    EXPECT_NEAR(p.run_bits, 3 * std::log2(4.0 / 3.0) + 2, 1e-12);
    EXPECT_EQ(p.remainder_bits, 0.0);
    EXPECT_EQ(p.total, p.run_bits);
}

TEST(ShannonEstimate, HandCountedBlocks) {
    const CodingParameters extended = params_of(1, false);
    struct Case {
        const char* name;
        std::vector<int> values;
        unsigned w, h;
        CodingParameters const* params;
        double class_bits, run_bits, remainder_bits;
    };
    const Case cases[] = {
        {"four_ones", {1, 1, 1, 1}, 4, 1, nullptr, 0.0, 0.0, 4.0},
        // Classes 2, 1, run marker, 3 in one context: 4 kinds once each.
        {"mixed_row", {1, -1, 0, 0, 2}, 5, 1, nullptr, 8.0, 0.0, 3.0},
        // 40 (class 7) and 5 (class 4) in context 0, the run of 2 in context 3
        // (its first zero sits right of 40): 2 bits of classes.
        {"extended_splits_contexts", {40, 0, 0, 5}, 2, 2, &extended, 2.0, 0.0, 9.0},
        // The same symbols in a single context: 3 kinds once each.
        {"null_context_single_context", {40, 0, 0, 5}, 2, 2, nullptr, 3 * std::log2(3.0), 0.0, 9.0},
        // Runs of 1 and 2 once each: 2 bits of runs. Classes: marker x2, class
        // 4 (7) x2, class 32 (INT_MIN) x1 over 5 symbols.
        {"runs_and_extreme", {0, 7, 0, 0, INT_MIN, 7}, 6, 1, nullptr,
         -(4 * std::log2(0.4) + std::log2(0.2)), 2.0, 3 + 31 + 3},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        const Parts p = estimate(c.values, c.params, c.w, c.h);
        EXPECT_NEAR(p.class_bits, c.class_bits, 1e-12);
        EXPECT_NEAR(p.run_bits, c.run_bits, 1e-12);
        EXPECT_EQ(p.remainder_bits, c.remainder_bits);
        EXPECT_EQ(p.total, (p.remainder_bits + p.class_bits) + p.run_bits);
    }
}

TEST(ShannonEstimate, EmptyBlockIsFreeAndWritesEveryOutput) {
    const CodingParameters two = params_of(1, true);
    for (auto [w, h] : {std::pair{0u, 7u}, std::pair{7u, 0u}}) {
        Parts p{-1, -1, -1, -1};
        p.total = estimate_shannon_bits({}, &two, w, h, &p.class_bits, &p.run_bits, &p.remainder_bits);
        EXPECT_EQ(p.total, 0.0);
        EXPECT_EQ(p.class_bits, 0.0);
        EXPECT_EQ(p.run_bits, 0.0);
        EXPECT_EQ(p.remainder_bits, 0.0);
    }
    EXPECT_EQ(estimate_shannon_bits({}, nullptr, 0, 0, nullptr, nullptr, nullptr), 0.0);
}

TEST(ShannonEstimate, SecondPlaneHasItsOwnContextAndRuns) {
    // Simple model: a first plane of zeros (one run) and a second of ones.
    const CodingParameters two = params_of(0, true);
    std::vector<int> values(16, 0);
    for (int i = 8; i < 16; ++i) values[i] = 1;
    const Parts p = estimate(values, &two, 4, 2);
    EXPECT_EQ(p.class_bits, 0.0);  // contexts 0 and 4 each hold one kind
    EXPECT_EQ(p.run_bits, 0.0);
    EXPECT_EQ(p.remainder_bits, 8.0);
    EXPECT_EQ(p.total, 8.0);

    // Without the flag only the first plane is read.
    const CodingParameters one = params_of(0, false);
    EXPECT_EQ(estimate(values, &one, 4, 2).total, 0.0);
}

TEST(ShannonEstimate, SimpleModelMatchesTheNullContext) {
    std::mt19937 rng(21);
    std::geometric_distribution<int> geo(0.3);
    const CodingParameters simple = params_of(0, false);
    const CodingParameters extended = params_of(1, false);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<int> values(64 * 48);
        for (auto& v : values) v = rng() % 3 == 0 ? 0 : (rng() & 1 ? geo(rng) : -geo(rng));
        const Parts a = estimate(values, nullptr, 64, 48);
        const Parts b = estimate(values, &simple, 64, 48);
        EXPECT_EQ(a.total, b.total);
        EXPECT_EQ(a.class_bits, b.class_bits);
        // Extended contexts split the same symbols further: never more class bits.
        EXPECT_LE(estimate(values, &extended, 64, 48).class_bits, a.class_bits + 1e-9);
    }
}

TEST(ShannonEstimate, ShortVectorIsRejected) {
    const CodingParameters two = params_of(0, true);
    EXPECT_THROW(estimate_shannon_bits(std::vector<int>(15), &two, 4, 2, nullptr, nullptr, nullptr),
                 std::invalid_argument);
    EXPECT_THROW(estimate_shannon_bits(std::vector<int>(7), nullptr, 4, 2, nullptr, nullptr, nullptr),
                 std::invalid_argument);
}


// A regression guard for the exact doubles: the selector compares these
// figures, so a change in summation order or fusing changes encoder choices.
// The figures were checked against a literal, position-by-position count.
TEST(ShannonEstimate, PinnedFiguresAreBitExact) {
    std::vector<int> values(2 * 40 * 24);
    uint64_t x = 99;
    for (auto& v : values) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const uint32_t r = static_cast<uint32_t>(x >> 33);
        v = r % 5 == 0 ? 0 : static_cast<int>((r >> 3) % 41) - 20;
    }
    const CodingParameters two = params_of(1, true);
    const Parts p = estimate(values, &two, 40, 24);
    EXPECT_EQ(p.class_bits, 0x1.169520e530eccp+12);
    EXPECT_EQ(p.run_bits, 0x1.44f694d1440b4p+8);
    EXPECT_EQ(p.remainder_bits, 0x1.50dp+12);
    EXPECT_EQ(p.total, 0x1.3dda45192296cp+13);
}

}  // namespace
}  // namespace ryk::analyzer
