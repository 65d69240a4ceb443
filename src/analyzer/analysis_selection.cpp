// The selection passes of the analysis: the main pass, which tallies every
// superblock's leaves and its whole-superblock predictor figures, and the
// cheaper passes at coarser precisions.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/superblocks.hpp"
#include "analyzer/analysis_steps.hpp"
#include "partition/partition.hpp"
#include "transform/cdf53.hpp"

namespace ryk::analyzer::detail {
namespace {

std::size_t superblock_count(terrain::IntGrid const& grid) {
    return core::superblock_count(grid.width, grid.height);
}

// Working buffers of one superblock's evaluation, reused from superblock to
// superblock so that the hot loops never allocate.
struct PassScratch {
    std::vector<int> residuals;
    std::vector<int> params;
    std::vector<int> coefficients;
    std::vector<uint32_t> counts;  // dense histogram, all zero between uses
    std::vector<int> sorted;       // histogram fallback for widely spread values
};

// Hands each worker a PassScratch for one superblock at a time. The callbacks
// of for_each_superblock carry no worker identity, so buffers are leased: the
// lock is taken twice per superblock, and at most one buffer set per worker
// is ever created.
class ScratchPool {
public:
    class Lease {
    public:
        Lease(ScratchPool& pool, std::unique_ptr<PassScratch> scratch)
            : pool_(pool), scratch_(std::move(scratch)) {}
        ~Lease() { pool_.give_back(std::move(scratch_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        PassScratch& operator*() const { return *scratch_; }

    private:
        ScratchPool& pool_;
        std::unique_ptr<PassScratch> scratch_;
    };

    Lease acquire() {
        std::unique_ptr<PassScratch> scratch;
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                scratch = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (!scratch) scratch = std::make_unique<PassScratch>();
        return Lease(*this, std::move(scratch));
    }

private:
    void give_back(std::unique_ptr<PassScratch> scratch) noexcept {
        try {
            std::lock_guard lock(mutex_);
            free_.push_back(std::move(scratch));
        } catch (...) {
            // Out of memory while returning it: the buffers are simply freed.
        }
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<PassScratch>> free_;
};

// Order-0 entropy of the values, -sum p log2 p over the distinct values in
// ascending order (each term rounded before it is subtracted), with p =
// count / N. A dense histogram when the values span a range comparable to
// their number, a sorted copy otherwise; both visit the values in the same
// ascending order and give the same bits.
double order0_entropy(std::vector<int> const& values, PassScratch& scratch) {
    const std::size_t n = values.size();
    if (n == 0) return 0.0;
    const double nd = static_cast<double>(n);
    const auto [lo_it, hi_it] = std::minmax_element(values.begin(), values.end());
    const int lo = *lo_it;
    const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(*hi_it) - lo) + 1;
    double e = 0.0;
    if (span <= 2 * static_cast<uint64_t>(n) + 4096) {
        if (scratch.counts.size() < span) scratch.counts.resize(span, 0);
        uint32_t* counts = scratch.counts.data();
        // The offset from the minimum is computed in uint32: it never exceeds span.
        for (int x : values) ++counts[static_cast<uint32_t>(x) - static_cast<uint32_t>(lo)];
        for (uint64_t i = 0; i < span; ++i) {
            const uint32_t c = counts[i];
            if (c == 0) continue;
            counts[i] = 0;
            const double p = static_cast<double>(c) / nd;
            e -= p * std::log2(p);
        }
    } else {
        scratch.sorted.assign(values.begin(), values.end());
        std::sort(scratch.sorted.begin(), scratch.sorted.end());
        const std::vector<int>& s = scratch.sorted;
        for (std::size_t i = 0; i < n;) {
            std::size_t j = i + 1;
            while (j < n && s[j] == s[i]) ++j;
            const double p = static_cast<double>(j - i) / nd;
            e -= p * std::log2(p);
            i = j;
        }
    }
    return e;
}

unsigned wavelet_levels(uint32_t w, uint32_t h) {
    const uint32_t m = std::min(w, h);
    if (m >= 8) return 3;
    if (m >= 4) return 2;
    if (m >= 2) return 1;
    return 0;
}

// Leaves of one superblock: usage, second order, budget parts, leaf widths
// and, when asked, the wavelet estimate on the same leaves.
void tally_leaves(terrain::IntGrid const& sb, std::vector<partition::QuadtreeNode> const& nodes,
                  coding::CodingParameters const& params, coding::CodingParameters const& estimate_params,
                  bool wavelets, PassScratch& scratch, SuperblockTally& t) {
    for (const partition::QuadtreeNode& node : nodes) {
        const SelectionResult& s = node.choice;
        const uint32_t bw = node.view.width;
        const uint32_t bh = node.view.height;
        if (s.predictor != nullptr) {
            const auto id = static_cast<std::size_t>(s.predictor->frozen_id());
            if (id < t.usage.size()) ++t.usage[id];
            if (s.has_residual_predictor) {
                ++t.second_order_leaves;
                if (s.residual_predictor_id < t.residual_predictor_leaves.size())
                    ++t.residual_predictor_leaves[s.residual_predictor_id];
                t.savings_bits += s.residual_savings_bits;
            }
        }
        double class_bits = 0.0, zero_run_bits = 0.0, remainder_bits = 0.0;
        estimate_shannon_bits(s.residuals, &params, bw, bh, &class_bits, &zero_run_bits, &remainder_bits);
        t.class_bits += class_bits;
        t.zero_run_bits += zero_run_bits;
        t.remainder_bits += remainder_bits;
        t.predictor_estimate_bits += class_bits + zero_run_bits + remainder_bits;
        t.params_bits += 32.0 * static_cast<double>(s.params.size());

        if (bw == 512)
            ++t.leaves_512;
        else if (bw == 256)
            ++t.leaves_256;
        else if (bw == 128)
            ++t.leaves_128;
        else
            ++t.leaves_other;

        if (wavelets) {
            std::vector<int>& c = scratch.coefficients;
            c.resize(static_cast<std::size_t>(bw) * bh);
            for (uint32_t r = 0; r < bh; ++r) {
                const auto src = sb.values.begin() + static_cast<std::ptrdiff_t>(
                                                         static_cast<std::size_t>(node.view.y + r) * sb.width +
                                                         node.view.x);
                std::copy_n(src, bw, c.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(r) * bw));
            }
            const unsigned levels = wavelet_levels(bw, bh);
            if (levels > 0) transform::CDF53Transform::forward_2d(c, bw, bh, levels);
            t.wavelet_estimate_bits +=
                estimate_shannon_bits(c, &estimate_params, bw, bh, nullptr, nullptr, nullptr);
        }
    }
}

// Every predictor of the list coding the whole superblock as one block.
void tally_whole_superblock(terrain::IntGrid const& sb, std::vector<const predictor::Predictor*> const& list,
                            coding::CodingParameters const& estimate_params, PassScratch& scratch,
                            SuperblockTally& t) {
    const partition::BlockView view{&sb, 0, 0, sb.width, sb.height};
    for (std::size_t k = 0; k < list.size() && k < t.selection_bits.size(); ++k) {
        list[k]->encode(view, scratch.residuals, scratch.params);
        const std::vector<int>& r = scratch.residuals;
        const std::size_t n = r.size();
        t.selection_bits[k] += 32.0 * static_cast<double>(scratch.params.size()) + 8.0 +
                               estimate_shannon_bits(r, &estimate_params, sb.width, sb.height, nullptr, nullptr,
                                                     nullptr);
        t.shannon_bits[k] += static_cast<double>(n) * order0_entropy(r, scratch);
        // At most 2^18 magnitudes of at most 2^31 each: exact in 64 bits, and
        // exact again as a double (below 2^53).
        uint64_t abs_sum = 0;
        for (int x : r) abs_sum += x < 0 ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x);
        t.abs_residual_sum[k] += static_cast<double>(abs_sum);
        t.residual_count[k] += n;
    }
}

}  // namespace

std::vector<SuperblockTally> run_main_pass(terrain::IntGrid const& grid, coding::CodingParameters const& params,
                                           AnalyzerOptions const& options) {
    const predictor::PredictorSet predictors;
    const PredictorSelector selector(predictors.list(), params);
    coding::CodingParameters estimate_params = params;
    estimate_params.fractional_precision = false;

    std::vector<SuperblockTally> tallies(superblock_count(grid));
    ScratchPool pool;
    coding::for_each_superblock(
        grid, params, selector,
        [&](terrain::IntGrid const& sb, unsigned, unsigned, unsigned index, std::vector<partition::QuadtreeNode>& nodes,
            double cost, PredictorSelector const&, double) {
            if (index >= tallies.size()) throw std::logic_error("superblock index outside the grid");
            SuperblockTally& t = tallies[index];
            const ScratchPool::Lease scratch = pool.acquire();
            t.leaf_count = nodes.size();
            tally_leaves(sb, nodes, params, estimate_params, options.wavelets, *scratch, t);
            double leaf_bits = 0.0;
            for (const partition::QuadtreeNode& node : nodes) leaf_bits += node.choice.cost_bits;
            t.structure_bits = cost - leaf_bits;
            tally_whole_superblock(sb, predictors.list(), estimate_params, *scratch, t);
        });
    return tallies;
}

}  // namespace ryk::analyzer::detail

namespace ryk::analyzer {

CoarseTally run_selection_pass(terrain::IntGrid const& grid, coding::CodingParameters const& params) {
    detail::check_grid(grid);
    const predictor::PredictorSet predictors;
    const PredictorSelector selector(predictors.list(), params);
    std::vector<CoarseTally> tallies(detail::superblock_count(grid));
    coding::for_each_superblock(
        grid, params, selector,
        [&](terrain::IntGrid const&, unsigned, unsigned, unsigned index, std::vector<partition::QuadtreeNode>& nodes,
            double cost, PredictorSelector const&, double) {
            if (index >= tallies.size()) throw std::logic_error("superblock index outside the grid");
            CoarseTally& t = tallies[index];
            t.leaf_count = nodes.size();
            double leaf_bits = 0.0;
            for (const partition::QuadtreeNode& node : nodes) leaf_bits += node.choice.cost_bits;
            t.leaf_bits = leaf_bits;
            t.structure_bits = cost - leaf_bits;
        });
    CoarseTally sum;
    for (const CoarseTally& t : tallies) {
        sum.leaf_bits += t.leaf_bits;
        sum.structure_bits += t.structure_bits;
        sum.leaf_count += t.leaf_count;
    }
    return sum;
}

}  // namespace ryk::analyzer

namespace ryk::analyzer::detail {

void append_coarse_estimates(terrain::IntGrid const& grid, coding::CodingParameters const& params,
                             AnalysisReport& report) {
    const std::size_t planes = report.digit_planes.size();
    if (planes <= 1) return;
    terrain::IntGrid coarse;
    coarse.width = grid.width;
    coarse.height = grid.height;
    coarse.nodata_mask = grid.nodata_mask;
    coarse.values.resize(grid.values.size());
    int32_t f = 1;
    // At most ten planes, so f stays within 10^9 and fits an int32.
    for (std::size_t k = 1; k < planes; ++k) {
        f *= 10;
        // Integer division truncates toward zero, as the coarser grid needs.
        std::transform(grid.values.begin(), grid.values.end(), coarse.values.begin(),
                       [f](int32_t v) { return v / f; });
        const double precision = static_cast<double>(f) * report.precision;
        const coding::CodingParameters coarse_params = coding::CodingParameters::make(
            precision, params.context_model, params.pipeline_id, params.disable_quadtree, params.num_threads);
        const CoarseTally sum = run_selection_pass(coarse, coarse_params);
        const double leaves = static_cast<double>(sum.leaf_count);
        const double bits = sum.leaf_bits + sum.structure_bits + 9.0 * leaves;
        const double bpp = report.sample_count > 0 ? bits / static_cast<double>(report.sample_count) : 0.0;
        report.precision_estimates.push_back(PrecisionEstimate{precision, bpp, bits / 8.0 + 36.0 * leaves + 256.0});
    }
}

}  // namespace ryk::analyzer::detail
