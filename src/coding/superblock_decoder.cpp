// The superblock decoder, the mirror of the superblock encoder. It needs only
// the container reader, the entropy coder, the predictors and the wavelet:
// nothing of the encoder's selection or partition code.
//
// The file is untrusted. Before a superblock's blocks are decoded its index
// entries are checked: every block is non-empty and lies inside the
// superblock, the blocks cover each pixel exactly once, and each block comes
// after the blocks holding the row above it and the column to its left (the
// pixels its predictor may read). A valid file always satisfies this, and it
// guarantees that no stale pixel of an earlier superblock reaches a result.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "coding/block_format.hpp"
#include "coding/coding.hpp"
#include "core/region_decoder.hpp"
#include "ryk/container.hpp"
#include "partition/block_view.hpp"
#include "predictor/predictor.hpp"
#include "transform/cdf53.hpp"

namespace ryk::coding {
namespace {

using container::BlockIndexEntry;
using terrain::IntGrid;

/// Bits a block may read past its payload's end: the arithmetic decoder
/// pre-reads up to 32, so a correct block overruns by at most 30.
constexpr uint64_t kMaxOverrunBits = 512;

constexpr uint32_t kResidualNone = 0;
constexpr uint32_t kResidualAverage = 1;
constexpr uint32_t kResidualMedian = 2;
constexpr uint32_t kResidualInvalid = 7;

using core::throw_corrupt;

[[noreturn]] void throw_underflow(uint64_t overrun) {
    throw_corrupt("block bitstream underflow " + std::to_string(overrun) + " bits past end-of-stream");
}

std::string position(uint32_t x, uint32_t y) { return std::to_string(x) + ", " + std::to_string(y); }

// int32 wrap-around done in uint32_t, where overflow is defined.
inline int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

/// The predictor that undoes a residual predictor id 3 to 6; null for the others.
const predictor::Predictor* residual_predictor(predictor::PredictorSet const& set, uint32_t residual_id) {
    switch (residual_id) {
        case 3: return &set.left;
        case 4: return &set.gradient;
        case 5: return &set.gap;
        case 6: return &set.least_squares;
        default: return nullptr;
    }
}

/// Median of three as the middle value.
inline int32_t median3(int32_t a, int32_t b, int32_t c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

/// Undoes the Average (kMedian false) or Median second-order step in place:
/// s becomes r, row-major w x h. Each r depends only on earlier r values and
/// its own s, so one pass over the vector suffices.
template <bool kMedian>
void undo_neighbour_residuals(int32_t* v, uint32_t w, uint32_t h) {
    for (uint32_t x = 1; x < w; ++x) v[x] = wrap_add(v[x], v[x - 1]);
    for (uint32_t y = 1; y < h; ++y) {
        int32_t* row = v + static_cast<std::size_t>(y) * w;
        const int32_t* up = row - w;
        row[0] = wrap_add(row[0], up[0]);
        for (uint32_t x = 1; x < w; ++x) {
            const int32_t left = row[x - 1], above = up[x];
            int32_t prediction;
            if constexpr (kMedian) {
                prediction = median3(left, above, up[x - 1]);
            } else {
                // Each half truncates toward zero on its own; the sum wraps.
                prediction = wrap_add(left / 2, above / 2);
            }
            row[x] = wrap_add(row[x], prediction);
        }
    }
}

unsigned wavelet_levels(uint32_t w, uint32_t h) {
    const uint32_t m = std::min(w, h);
    return m >= 8 ? 3 : m >= 4 ? 2 : m >= 2 ? 1 : 0;
}

/// Everything one worker owns, reused for every superblock and block it decodes.
class Worker {
public:
    Worker(container::RykReader& reader, CodingParameters const& params, predictor::PredictorSet const& predictors)
        : reader_(reader),
          coding_params_(params),
          predictors_(predictors),
          wavelet_(params.pipeline_id == 1),
          fractional_(!wavelet_ && params.fractional_precision) {
        // The value stream carries a second plane only in the predictor pipeline.
        stream_params_ = params;
        stream_params_.fractional_precision = fractional_;
        const std::size_t full = std::size_t{kSuperblockSize} * kSuperblockSize;
        superblock_.values.reserve(full);
        superblock_.nodata_mask.reserve(full);
        owner_.reserve(full);
        values_.reserve(fractional_ ? 2 * full : full);
        payload_.reserve(std::size_t{1} << 20);
        params_.reserve(16);
        residual_params_.reserve(16);
    }

    uint32_t blocks_read() const { return blocks_read_; }

    /// Decodes the sw x sh superblock at (sx, sy) from the entries `ids` (in
    /// index order) and copies its pixels inside the region into `out`.
    void decode_superblock(uint32_t sx, uint32_t sy, uint32_t sw, uint32_t sh, std::span<const uint32_t> ids,
                           IntGrid& out, uint32_t rx, uint32_t ry, uint32_t rw, uint32_t rh) {
        const std::vector<BlockIndexEntry>& entries = reader_.entries;
        check_layout(sx, sy, sw, sh, ids);
        resize(superblock_, sw, sh, true);
        if (fractional_) {
            resize(quotients_, sw, sh, false);
            resize(remainders_, sw, sh, false);
        }
        for (uint32_t id : ids) {
            const BlockIndexEntry& e = entries[id];
            ++blocks_read_;
            reader_.read_block(e, payload_);
            decode_block(e.x - sx, e.y - sy, e.width, e.height);
        }
        copy_out(sx, sy, sw, sh, out, rx, ry, rw, rh);
    }

private:
    static void resize(IntGrid& grid, uint32_t w, uint32_t h, bool with_mask) {
        grid.width = w;
        grid.height = h;
        const std::size_t n = std::size_t{w} * h;
        grid.values.resize(n);
        if (with_mask) grid.nodata_mask.resize(n);
    }

    // The superblock's blocks must tile it exactly, in an order where each
    // block's upper row and left column neighbours were rebuilt before it.
    void check_layout(uint32_t sx, uint32_t sy, uint32_t sw, uint32_t sh, std::span<const uint32_t> ids) {
        const std::vector<BlockIndexEntry>& entries = reader_.entries;
        owner_.assign(std::size_t{sw} * sh, 0);
        uint64_t covered = 0;
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const BlockIndexEntry& e = entries[ids[k]];
            // The entry was selected by its origin, so sx <= x < sx + sw (same for y).
            const uint32_t bx = e.x - sx, by = e.y - sy;
            if (e.width == 0 || e.height == 0)
                throw_corrupt("empty block at " + position(e.x, e.y));
            if (e.width > sw - bx || e.height > sh - by)
                throw_corrupt("block at " + position(e.x, e.y) + " of " + std::to_string(e.width) + " x " +
                              std::to_string(e.height) + " pixels does not lie inside its superblock");
            const uint32_t mark = static_cast<uint32_t>(k) + 1;
            for (uint32_t y = 0; y < e.height; ++y) {
                uint32_t* row = owner_.data() + std::size_t{by + y} * sw + bx;
                for (uint32_t x = 0; x < e.width; ++x) {
                    if (row[x] != 0) throw_corrupt("block at " + position(e.x, e.y) + " overlaps another block");
                    row[x] = mark;
                }
            }
            covered += uint64_t{e.width} * e.height;
        }
        if (covered != uint64_t{sw} * sh)
            throw_corrupt("superblock at " + position(sx, sy) + " is not fully covered by its blocks");
        // Every pixel now has an owner; each block's neighbours must belong to earlier blocks.
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const BlockIndexEntry& e = entries[ids[k]];
            const uint32_t bx = e.x - sx, by = e.y - sy;
            const uint32_t mark = static_cast<uint32_t>(k) + 1;
            bool ordered = true;
            if (by > 0) {
                const uint32_t* row = owner_.data() + std::size_t{by - 1} * sw;
                for (uint32_t x = bx > 0 ? bx - 1 : 0; x < bx + e.width; ++x) ordered &= row[x] < mark;
            }
            if (bx > 0)
                for (uint32_t y = by; y < by + e.height; ++y) ordered &= owner_[std::size_t{y} * sw + bx - 1] < mark;
            if (!ordered)
                throw_corrupt("block at " + position(e.x, e.y) + " comes before the blocks above or left of it");
        }
    }

    void decode_block(uint32_t bx, uint32_t by, uint32_t w, uint32_t h) {
        BitReader in(payload_);
        const std::size_t n = std::size_t{w} * h;

        const predictor::Predictor* first = nullptr;
        const predictor::Predictor* remainder_predictor = nullptr;
        uint32_t residual_id = kResidualNone;
        bool remainder_raw = false;
        if (!wavelet_) {
            const uint32_t predictor_byte = in.read_bits(8);
            residual_id = predictor_byte >> 5;
            if (residual_id == kResidualInvalid)
                throw_corrupt("unknown residual predictor id " + std::to_string(residual_id));
            first = predictors_.by_id(predictor_byte & 31u);
            if (first == nullptr) throw_corrupt("unknown predictor id " + std::to_string(predictor_byte & 31u));
            if (fractional_) {
                const uint32_t remainder_byte = in.read_bits(8);
                if (remainder_byte == kRemainderRaw)
                    remainder_raw = true;
                else if (remainder_byte != kRemainderNone)
                    remainder_predictor = predictors_.by_id(remainder_byte);  // unknown ids mean none
            }
            read_params(in, params_);
            residual_params_.clear();
            if (residual_id != kResidualNone) read_params(in, residual_params_);
        }

        if (in.read_bit() != 0) {
            read_nodata_runs(in, bx, by, w, h);
        } else {
            for (uint32_t y = 0; y < h; ++y) {
                const std::size_t at = std::size_t{by + y} * superblock_.width + bx;
                std::fill_n(superblock_.nodata_mask.begin() + static_cast<std::ptrdiff_t>(at), w, uint8_t{0});
            }
        }

        // decode_stream writes every position of the plane(s).
        values_.resize(fractional_ ? 2 * n : n);
        ArithmeticDecoder decoder(in);
        models_.reset();
        decode_stream(values_, w, h, stream_params_, decoder, models_);
        if (in.overrun_bits > kMaxOverrunBits) throw_underflow(in.overrun_bits);

        if (wavelet_) {
            transform::CDF53Transform::inverse_2d(values_, w, h, wavelet_levels(w, h));
            store_block(values_.data(), bx, by, w, h);
            return;
        }

        undo_second_order(residual_id, w, h);
        if (remainder_raw || remainder_predictor != nullptr) {
            rebuild_fractional(*first, remainder_predictor, bx, by, w, h);
        } else {
            partition::MutableBlockView view{&superblock_, bx, by, w, h};
            first->decode(values_, params_, view);
        }
    }

    static void read_params(BitReader& in, std::vector<int>& params) {
        const uint32_t count = in.read_bits(8);
        params.resize(count);
        for (uint32_t i = 0; i < count; ++i) params[i] = static_cast<int32_t>(in.read_bits(32));
    }

    // Alternating valid / NoData runs over the block in raster order, starting
    // with a valid run. Past the payload's end every run reads as empty, so the
    // overrun limit is what ends the loop on a truncated block.
    void read_nodata_runs(BitReader& in, uint32_t bx, uint32_t by, uint32_t w, uint32_t h) {
        const uint64_t n = uint64_t{w} * h;
        uint64_t k = 0;
        uint8_t value = 0;
        while (k < n) {
            uint64_t run = read_run_length(in);
            if (in.overrun_bits > kMaxOverrunBits) throw_underflow(in.overrun_bits);
            run = std::min(run, n - k);
            while (run > 0) {
                const uint32_t col = static_cast<uint32_t>(k % w);
                const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(run, w - col));
                const std::size_t at = std::size_t{by + static_cast<uint32_t>(k / w)} * superblock_.width + bx + col;
                std::fill_n(superblock_.nodata_mask.begin() + static_cast<std::ptrdiff_t>(at), take, value);
                k += take;
                run -= take;
            }
            value ^= 1u;
        }
    }

    // Values 0 .. n - 1 go from second-order to first-order residuals.
    void undo_second_order(uint32_t residual_id, uint32_t w, uint32_t h) {
        switch (residual_id) {
            case kResidualNone: return;
            case kResidualAverage: undo_neighbour_residuals<false>(values_.data(), w, h); return;
            case kResidualMedian: undo_neighbour_residuals<true>(values_.data(), w, h); return;
            default: break;
        }
        // A spatial predictor on the residuals framed by a one-pixel zero border.
        const uint32_t pw = w + 2;
        padded_.width = pw;
        padded_.height = h + 2;
        padded_.values.assign(std::size_t{pw} * (h + 2), 0);
        partition::MutableBlockView view{&padded_, 1, 1, w, h};
        residual_predictor(predictors_, residual_id)->decode(values_, residual_params_, view);
        for (uint32_t y = 0; y < h; ++y)
            std::copy_n(padded_.values.begin() + static_cast<std::ptrdiff_t>(std::size_t{y + 1} * pw + 1), w,
                        values_.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * w));
    }

    // Quotient and remainder planes: each pixel is Q x scale + R.
    void rebuild_fractional(predictor::Predictor const& first, const predictor::Predictor* remainder_predictor,
                            uint32_t bx, uint32_t by, uint32_t w, uint32_t h) {
        const int32_t scale = coding_params_.scale;
        const uint32_t sw = superblock_.width;
        const std::size_t n = std::size_t{w} * h;
        auto split = [&](std::size_t i) {
            const int32_t v = superblock_.values[i];
            quotients_.values[i] = v / scale;  // scale >= 1: no overflow, truncates like the encoder
            remainders_.values[i] = v % scale;
        };
        // Only the row above and the column to the left are read by a predictor.
        if (by > 0)
            for (uint32_t x = bx > 0 ? bx - 1 : 0; x < bx + w; ++x) split(std::size_t{by - 1} * sw + x);
        if (bx > 0)
            for (uint32_t y = by; y < by + h; ++y) split(std::size_t{y} * sw + bx - 1);

        partition::MutableBlockView q_view{&quotients_, bx, by, w, h};
        first.decode(values_, params_, q_view);
        if (remainder_predictor == nullptr) {
            for (uint32_t y = 0; y < h; ++y)
                std::copy_n(values_.begin() + static_cast<std::ptrdiff_t>(n + std::size_t{y} * w), w,
                            remainders_.values.begin() + static_cast<std::ptrdiff_t>(std::size_t{by + y} * sw + bx));
        } else {
            second_plane_.assign(values_.begin() + static_cast<std::ptrdiff_t>(n), values_.end());
            partition::MutableBlockView r_view{&remainders_, bx, by, w, h};
            remainder_predictor->decode(second_plane_, params_, r_view);
        }
        const uint32_t uscale = static_cast<uint32_t>(scale);
        for (uint32_t y = 0; y < h; ++y) {
            const std::size_t row = std::size_t{by + y} * sw + bx;
            const int32_t* q = quotients_.values.data() + row;
            const int32_t* r = remainders_.values.data() + row;
            int32_t* out = superblock_.values.data() + row;
            for (uint32_t x = 0; x < w; ++x)
                out[x] = static_cast<int32_t>(static_cast<uint32_t>(q[x]) * uscale + static_cast<uint32_t>(r[x]));
        }
    }

    void store_block(const int32_t* src, uint32_t bx, uint32_t by, uint32_t w, uint32_t h) {
        for (uint32_t y = 0; y < h; ++y)
            std::copy_n(src + std::size_t{y} * w, w,
                        superblock_.values.begin() +
                            static_cast<std::ptrdiff_t>(std::size_t{by + y} * superblock_.width + bx));
    }

    // The superblock's pixels that fall inside the region, row by row.
    void copy_out(uint32_t sx, uint32_t sy, uint32_t sw, uint32_t sh, IntGrid& out, uint32_t rx, uint32_t ry,
                  uint32_t rw, uint32_t rh) const {
        const uint32_t x0 = std::max(sx, rx), x1 = std::min(sx + sw, rx + rw);
        const uint32_t y0 = std::max(sy, ry), y1 = std::min(sy + sh, ry + rh);
        if (x0 >= x1 || y0 >= y1) return;
        const uint32_t count = x1 - x0;
        for (uint32_t gy = y0; gy < y1; ++gy) {
            const std::size_t src = std::size_t{gy - sy} * sw + (x0 - sx);
            const std::size_t dst = std::size_t{gy - ry} * rw + (x0 - rx);
            std::copy_n(superblock_.values.begin() + static_cast<std::ptrdiff_t>(src), count,
                        out.values.begin() + static_cast<std::ptrdiff_t>(dst));
            std::copy_n(superblock_.nodata_mask.begin() + static_cast<std::ptrdiff_t>(src), count,
                        out.nodata_mask.begin() + static_cast<std::ptrdiff_t>(dst));
        }
    }

    container::RykReader& reader_;
    CodingParameters const& coding_params_;
    predictor::PredictorSet const& predictors_;
    const bool wavelet_;
    const bool fractional_;
    CodingParameters stream_params_;

    EncodingContext models_;
    IntGrid superblock_;
    IntGrid padded_;
    IntGrid quotients_;
    IntGrid remainders_;
    std::vector<uint32_t> owner_;  ///< per superblock pixel: 1 + ordinal of the block covering it
    std::vector<uint8_t> payload_;
    std::vector<int> values_;
    std::vector<int> second_plane_;
    std::vector<int> params_;
    std::vector<int> residual_params_;
    uint32_t blocks_read_ = 0;
};

CodingParameters params_from_header(container::RykHeader const& header) {
    const double precision = header.precision;  // checked by the caller (finite, > 0)
    const CodingParameters params = CodingParameters::make(precision, header.context_model == 1 ? 1 : 0,
                                                          header.pipeline_id == 1 ? 1 : 0, false, 0);
    if (params.fractional_precision && params.scale <= 0)
        throw_corrupt("precision too small: 1 / precision does not fit in a 32-bit integer");
    return params;
}

}  // namespace

namespace {

/// The simple and extended models' decoder of superblocks: a Worker.
class SpecifiedDecoder final : public core::SuperblockDecoder {
public:
    SpecifiedDecoder(container::RykReader& reader, CodingParameters const& params,
                     predictor::PredictorSet const& predictors)
        : worker_(reader, params, predictors) {}

    void decode(core::SuperblockBlocks const& blocks, core::Region const& region, IntGrid& out) override {
        worker_.decode_superblock(blocks.x, blocks.y, blocks.width, blocks.height, blocks.ids, out, region.x,
                                  region.y, region.width, region.height);
    }

    uint32_t blocks_read() const override { return worker_.blocks_read(); }

private:
    Worker worker_;
};

}  // namespace

core::SuperblockDecoders superblock_decoders(container::RykReader& reader) {
    const CodingParameters params = params_from_header(reader.header);
    auto predictors = std::make_shared<const predictor::PredictorSet>();
    return [&reader, params, predictors]() -> std::unique_ptr<core::SuperblockDecoder> {
        return std::make_unique<SpecifiedDecoder>(reader, params, *predictors);
    };
}

}  // namespace ryk::coding
