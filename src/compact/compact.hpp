// The compact coding model (header context_model 2): every 512 x 512
// superblock is one coded block, coded pixel by pixel in raster order with a
// mix of predictors weighted by their recent local errors (blended with a
// linear predictor of 23 taps fitted to the superblock), contexts from local
// activity, per-context bias correction and a binary adaptive range coder
// whose state lives for the whole superblock, starts from probabilities
// trained on real terrain, and refines zero flags and signs by secondary
// estimation in further contexts; or, where that costs little more, with
// static per-context codes that decode about four times as fast (block
// format 23). The whole quantized integer is
// coded at every precision, divided by the values' common stride where they
// all lie on one (a DEM on a 0.1 m grid quantized at 0.01). NoData pixels
// carry no value: the block codes the NoData mask, and the decoder fills
// those pixels with their prediction, and then, once their row is decoded,
// with the value of the row's nearest valid pixel (the values under the mask
// are not the encoder's inpainted values).
//
// The bitstream is written down in docs/compact-format.md. Nothing here is
// shared between threads: every call builds its own models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/region_decoder.hpp"
#include "core/superblocks.hpp"
#include "ryk/container.hpp"
#include "ryk/models.hpp"
#include "ryk/terrain.hpp"

namespace ryk::container {
class RykWriter;
class RykReader;
}  // namespace ryk::container

namespace ryk::compact {

/// The header's context_model value of this model.
inline constexpr uint16_t kContextModel = 2;

/// encode_superblock's choice of block format (the default).
inline constexpr int kChooseFormat = -1;
/// Superblocks of at most this many pixels are coded with every weighting
/// (gentle, sharp, none), with and without the stride when their values lie
/// on one, and with the fitted taps (gentle weighting only) when enough
/// pixels fit them, keeping the smallest block; larger ones use the gentle
/// weighting with the stride and the taps where they have them. Every block
/// the encoder writes is of format 22, with the refined exponent, and with
/// the row fill where the superblock has NoData.
inline constexpr std::size_t kTrialPixels = 256 * 256;
/// Every superblock is also coded in block format 23 (static codes; with the
/// NoData mask where it has NoData), which decodes several times as fast as
/// format 22; with CompactTune::kBalanced the encoder keeps that block
/// unless the format 22 block is smaller by more than 1/kStaticMargin of its
/// size (about 6 %).
inline constexpr std::size_t kStaticMargin = 16;

/// Codes one superblock (width and height 1 .. 512; an empty mask means no
/// NoData) into a block: appends its bytes to `out`. `format` is the block
/// format (0: gentle mixing weights, 1: sharp, 2: no mixing, W + N - NW alone;
/// 3, 4 and 5: the same with secondary estimation of zero flags and signs; 6,
/// 7 and 8: those with trained initial probabilities; 9, 10 and 11: those
/// coding the quotients of values that all lie on one stride; 12 and 13:
/// formats 6 and 9 blended with a linear predictor fitted to the superblock,
/// whose weights the block carries (zero where too few pixels fit them); 14
/// to 21: formats 6 to 13 whose NoData pixels take their row's nearest valid
/// value once the row is coded; 22: the options byte `options` chooses the
/// weighting (bits 0 and 1: 0, 1 or 2 as in formats 6, 7 and 8) and sets the
/// stride (4), the fitted taps (8), the row fill (16) and the refined first
/// exponent bit (32) each on its own; 23: static codes, fast to decode, with
/// the stride (4), the fitted taps (8), the NoData mask (16, needed for a
/// superblock with NoData), the fraction contexts (32, with the taps only)
/// the cliff switch (64, with the taps only; the encoder refits the taps
/// and picks the cliff context that makes the block smallest) and the flat
/// runs (128) as options;
/// see docs/compact-format.md), or
/// kChooseFormat for the encoder's choice (kTrialPixels, kStaticMargin, `tune`).
/// Throws std::invalid_argument for an empty or oversized grid, a mask of the
/// wrong size, an unknown format or options (options other than 0 need format
/// 22 or 23; format 23's fraction contexts and cliff switch need its taps), format 23 without the NoData mask for a
/// superblock with NoData, or a strided format
/// (9 to 11, 13, 17 to 19, 21, or 22 or 23 with the stride) for values on no
/// common stride of 2 or more.
/// `tune` weighs decoding speed against size where the encoder chooses the
/// format (kChooseFormat; see CompactTune).
void encode_superblock(terrain::IntGrid const& superblock, std::vector<uint8_t>& out, int format = kChooseFormat,
                       int options = 0, CompactTune tune = CompactTune::kBalanced);

/// Copies the superblock at (sx, sy), w x h, of `grid` into `superblock`
/// (resized; an empty mask when the grid has none), ready for
/// encode_superblock. The rectangle must lie inside the grid.
void copy_superblock(terrain::IntGrid const& grid, unsigned sx, unsigned sy, unsigned w, unsigned h,
                     terrain::IntGrid& superblock);

/// Decodes a block made by encode_superblock into `superblock`, which must be
/// sized (width, height, values and mask) beforehand. Values under the mask
/// are the model's fill. Pixels are coded in raster order, so decoding may stop
/// after the first `rows` rows (the rest of the superblock is left as it was;
/// trailing bytes are then not checked). Throws std::runtime_error
/// "Corrupt RYK: ..." when the bytes are not a complete block of that size;
/// never reads outside `bytes`.
void decode_superblock(const uint8_t* bytes, std::size_t size, terrain::IntGrid& superblock,
                       uint32_t rows = core::kSuperblockSize);

/// The value range of a superblock: its smallest and largest valid value and
/// the count of valid pixels.
container::BlockValues values_of(terrain::IntGrid const& superblock);

/// A coded superblock handed over by code_superblocks: x, y, width, height in
/// the grid, `superblock` its index (row-major), `values` its value range.
using CodedSink = std::function<void(container::RykWriter::PendingBlock&& block, double coding_ms)>;

/// Codes every superblock of `grid` on `threads` workers (0 = one per
/// hardware thread), handing each block to `sink` from the worker that coded
/// it, in no particular order; `sink` must be thread-safe. Errors as for
/// encode_superblock (with `tune`); a worker's failure is rethrown.
void code_superblocks(terrain::IntGrid const& grid, unsigned threads, CodedSink const& sink,
                      CompactTune tune = CompactTune::kBalanced);

/// What the first bytes of a compact block say about its coding, in words:
/// "adaptive" (the pixel model of section 3 to 8 of docs/compact-format.md)
/// or "static" (format 23), the mixing weights of an adaptive block
/// ("gentle", "sharp", "unmixed"), then each feature it uses ("stride",
/// "taps", "row fill", "NoData mask"), comma-separated: "adaptive, gentle, taps". Blocks of
/// the fixed formats 0 to 5, which carry no trained probabilities, say
/// "adaptive (format <n>)" before their weighting. Throws std::runtime_error
/// "Corrupt RYK: empty compact block", "Corrupt RYK: unknown compact block
/// format <n>", "Corrupt RYK: compact block ends before its options" or
/// "Corrupt RYK: invalid compact block options <n>" as the decoder would; the
/// rest of the block is not checked.
std::string describe_block(const uint8_t* bytes, std::size_t size);

/// Codes every superblock of `grid` on `threads` workers (0 = one per
/// hardware thread; one block per superblock, chosen with `tune`) and hands them to `writer`,
/// whose header must carry context_model 2. A worker's failure arrives as one
/// std::runtime_error; superblocks already handed over stay written.
core::EncodeStats encode(terrain::IntGrid const& grid, container::RykWriter& writer, unsigned threads,
                         CompactTune tune, ProgressCallback const& progress);

/// Bytes of the blocks the compact model makes of `grid` (one per superblock),
/// coded on `threads` workers (0 = one per hardware thread) and counted, not
/// kept. The same bytes whatever the thread count.
uint64_t coded_bytes(terrain::IntGrid const& grid, unsigned threads);

/// The compact model's superblock decoders for the file of `reader` (which
/// must outlive them), for core::decode_region: one block per superblock,
/// decoded down to the region's last row (the header's precision is checked
/// by the caller). Throws "Corrupt RYK: compact block <i> is not a whole
/// superblock of the grid" for a file they cannot decode; its
/// decoders throw "Corrupt RYK: no block for the superblock at <x>, <y>",
/// "Corrupt RYK: two compact blocks for the superblock at <x>, <y>" and
/// decode_superblock's errors.
core::SuperblockDecoders superblock_decoders(container::RykReader& reader);

}  // namespace ryk::compact
