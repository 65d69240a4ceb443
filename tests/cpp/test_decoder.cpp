// The superblock decoder on coded blocks built here bit by bit, on doctored
// block indexes and headers, and on corrupt payloads: hand-made blocks must
// decode to their pixels, and hostile input must end in a clear exception,
// never a crash, hang or out-of-bounds access (run this under the sanitizers).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/blocks.hpp"
#include "coding/block_format.hpp"
#include "ryk/api.hpp"
#include "coding/coding.hpp"
#include "ryk/container.hpp"
#include "predictor/predictor.hpp"
#include "ryk/terrain.hpp"
#include "transform/cdf53.hpp"
#include "test_support.hpp"

namespace {

using ryk::coding::ArithmeticEncoder;
using ryk::coding::BitWriter;
using ryk::coding::EncodingContext;
using ryk::coding::CodingParameters;
using ryk::container::RykHeader;
using ryk::container::RykReader;
using ryk::container::RykWriter;
using ryk::terrain::IntGrid;
using ryk::test::ScratchDir;

// The tests fill this by position: origin, size, then payload. Nothing ties the size to the
// payload, which lets a test describe impossible blocks.
struct Block {
    uint32_t x, y, width, height;
    std::vector<uint8_t> payload;
};

// Fields not set here keep the defaults of RykHeader. The values are not checked, so tests can
// pass impossible sizes and precisions.
RykHeader header_of(uint32_t w, uint32_t h, double precision = 1.0, uint8_t pipeline = 0) {
    RykHeader header;
    header.width = w;
    header.height = h;
    header.precision = precision;
    header.pipeline_id = pipeline;
    return header;
}

// A container whose blocks go, in the order given, into the superblocks of their origins.
std::unique_ptr<RykReader> container_of(const RykHeader& header, const std::vector<Block>& blocks) {
    ScratchDir dir;
    const auto path = dir / "hand.ryk";
    {
        // The blocks are all handed over as superblock 0, with ordinals that follow the order of
        // the list, so a wrong order survives into the index. The inner scope destroys the writer
        // before the file is read, and the bytes are in memory before the scratch directory goes
        // away.
        RykWriter writer(path.string(), header);
        std::vector<RykWriter::PendingBlock> pending;
        uint32_t ordinal = 0;
        for (const Block& b : blocks) pending.push_back({b.x, b.y, b.width, b.height, b.payload, ordinal++, 0});
        writer.write_superblock(0, std::move(pending));
        writer.finalize();
    }
    const auto bytes = ryk::test::read_bytes(path);
    return RykReader::from_bytes(std::string(bytes.begin(), bytes.end()));
}

// decode_blocks writes into a grid supplied by the caller, so values and mask must already have
// the full size. Both start at 0, and the region is the whole header grid, whose sides must fit an
// int.
IntGrid decode_all(RykReader& reader, unsigned threads = 1, uint32_t* blocks = nullptr) {
    IntGrid out;
    out.width = reader.header.width;
    out.height = reader.header.height;
    out.values.assign(std::size_t{out.width} * out.height, 0);
    out.nodata_mask.assign(out.values.size(), 0);
    const uint32_t n = ryk::api::detail::decode_blocks(reader, out, 0, 0, static_cast<int>(out.width),
                                          static_cast<int>(out.height), threads);
    if (blocks) *blocks = n;
    return out;
}

// Arithmetic code of the values, appended to `out` and padded to a byte.
std::vector<uint8_t> finish(BitWriter& out, const std::vector<int>& values, uint32_t w, uint32_t h,
                            double precision = 1.0, int32_t pipeline = 0) {
    // The arithmetic code starts at the current bit of `out`, which need not be a byte boundary,
    // since the NoData flag before it is a single bit. The coder must be flushed before padding,
    // or its last bits would be missing. Precision and pipeline have to match the header the block
    // is stored under.
    const auto params = CodingParameters::make(precision, 0, pipeline, false, 1);
    ArithmeticEncoder encoder(out);
    EncodingContext models;
    ryk::coding::encode_stream(values, w, h, params, encoder, models);
    encoder.flush();
    out.pad_to_byte();
    return out.bytes;
}

void expect_corrupt(RykReader& reader, const std::string& message) {
    try {
        decode_all(reader);
        ADD_FAILURE() << "decoded without error; expected " << message;
    } catch (const std::runtime_error& e) {
        // Only the start of the message is compared, so a caller may leave out a tail that varies.
        // An exception of another type is not caught here and fails the test.
        EXPECT_EQ(std::string(e.what()).substr(0, message.size()), message);
    }
}

IntGrid sample_block(uint32_t w, uint32_t h) {
    IntGrid g;
    g.width = w;
    g.height = h;
    g.nodata_mask.assign(std::size_t{w} * h, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            g.values.push_back(static_cast<int>(300 + 3 * x - 2 * y + ((x * 13 + y * 7) % 11) - (x * y) % 5));
    return g;
}

// The encoder's second-order step, done here from its definition.
std::vector<int> neighbour_residuals(const std::vector<int>& r, uint32_t w, uint32_t h, bool median) {
    // The first pixel is predicted as 0, the rest of the first row from the left and the rest of
    // the first column from above. Neighbours are read from r, not from s, so the order of the
    // loops does not affect the result.
    std::vector<int> s(r.size());
    auto at = [&](uint32_t x, uint32_t y) { return r[std::size_t{y} * w + x]; };
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            int p = 0;
            if (y == 0 && x > 0) p = at(x - 1, 0);
            else if (x == 0 && y > 0) p = at(0, y - 1);
            else if (x > 0 && y > 0) {
                const int l = at(x - 1, y), a = at(x, y - 1), al = at(x - 1, y - 1);
                // The median form picks the middle of left, above and above-left: 5, 9 and 7 give
                // 7. The average halves each neighbour separately with truncation, so 3 and 5 give
                // 1 + 2 = 3 and not 4; the decoder must round in the same way.
                p = median ? std::max(std::min(l, a), std::min(std::max(l, a), al)) : l / 2 + a / 2;
            }
            s[std::size_t{y} * w + x] = at(x, y) - p;
        }
    return s;
}

const ryk::predictor::Predictor& predictor_of(uint32_t id) {
    static const ryk::predictor::GradientPredictor gradient;
    static const ryk::predictor::LeftPredictor left;
    static const ryk::predictor::JpegLsPredictor jpeg_ls;
    static const ryk::predictor::PolynomialPredictor polynomial;
    static const ryk::predictor::GapPredictor gap;
    static const ryk::predictor::LeastSquaresPredictor least_squares;
    // The position in this array is the predictor id stored in the block, so the order must not
    // change. The id is not checked and must be below 6. The objects are static, which keeps the
    // returned reference valid.
    const ryk::predictor::Predictor* all[] = {&gradient, &left, &jpeg_ls, &polynomial, &gap, &least_squares};
    return *all[id];
}

// A predictor-pipeline block (precision 1) of `grid`, coded the way the encoder does.
std::vector<uint8_t> predictor_block(const IntGrid& grid, uint32_t id, uint32_t residual_id) {
    std::vector<int> r, params, s, residual_params;
    // The predictor fills r with one residual per pixel and params with whatever the decoder needs
    // to repeat the prediction.
    predictor_of(id).encode({&grid, 0, 0, grid.width, grid.height}, r, params);
    const uint32_t w = grid.width, h = grid.height;
    if (residual_id == 0) {
        s = r;
    } else if (residual_id <= 2) {
        s = neighbour_residuals(r, w, h, residual_id == 2);
    } else {
        // These predictors work on a grid, so the residuals are placed at (1, 1) inside a frame of
        // zeros. Neighbours just outside the block then read as 0.
        IntGrid padded;
        padded.width = w + 2;
        padded.height = h + 2;
        padded.values.assign(std::size_t{w + 2} * (h + 2), 0);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) padded.values[std::size_t{y + 1} * (w + 2) + x + 1] = r[std::size_t{y} * w + x];
        const uint32_t mapped[] = {1, 0, 4, 5};  // residual ids 3..6: Left, Gradient, GAP, Least Squares
        predictor_of(mapped[residual_id - 3]).encode({&padded, 1, 1, w, h}, s, residual_params);
    }
    BitWriter out;
    // The byte holds the residual predictor in its upper three bits and the predictor in the lower
    // five: 2 on 1 gives 2 * 32 + 1 = 65, or 0x41.
    out.write_bits(residual_id * 32 + id, 8);
    out.write_bits(static_cast<uint32_t>(params.size()), 8);
    // Parameters may be negative; the cast keeps their 32-bit pattern. Their count is stored in 8
    // bits, so there can be at most 255.
    for (int p : params) out.write_bits(static_cast<uint32_t>(p), 32);
    // Without a residual predictor this count is left out altogether, not written as 0; writing it
    // would shift the fields that follow.
    if (residual_id != 0) {
        out.write_bits(static_cast<uint32_t>(residual_params.size()), 8);
        for (int p : residual_params) out.write_bits(static_cast<uint32_t>(p), 32);
    }
    // A 0 bit says that the block has no NoData runs, so the coded residuals follow at once.
    out.write_bit(0);
    return finish(out, s, w, h);
}

TEST(DecoderBlocks, EveryPredictorWithEveryResidualPredictor) {
    const IntGrid grid = sample_block(16, 12);
    // Six predictors with seven residual choices, from none to id 6, give 42 blocks, each of which
    // must return the exact source pixels.
    for (uint32_t id = 0; id < 6; ++id)
        for (uint32_t residual = 0; residual < 7; ++residual) {
            SCOPED_TRACE("predictor " + std::to_string(id) + ", residual predictor " + std::to_string(residual));
            auto reader = container_of(header_of(16, 12), {{0, 0, 16, 12, predictor_block(grid, id, residual)}});
            const IntGrid out = decode_all(*reader);
            EXPECT_EQ(out.values, grid.values);
            EXPECT_EQ(out.nodata_mask, grid.nodata_mask);
        }
}

TEST(DecoderBlocks, MedianOnLeftStartsWithPredictorByte0x41) {
    const IntGrid grid = sample_block(8, 6);
    const auto payload = predictor_block(grid, 1, 2);
    // Predictor byte, no parameters, no residual parameters.
    ASSERT_GE(payload.size(), 3u);
    EXPECT_EQ(payload[0], 0x41);
    EXPECT_EQ(payload[1], 0x00);
    EXPECT_EQ(payload[2], 0x00);
    auto reader = container_of(header_of(8, 6), {{0, 0, 8, 6, payload}});
    EXPECT_EQ(decode_all(*reader).values, grid.values);
}

// A Gradient block of zeros with the given NoData runs, each run given as the
// fields that code it.
std::vector<uint8_t> zero_block_with_runs(uint32_t w, uint32_t h, const std::vector<std::vector<uint32_t>>& runs) {
    // The two zero bytes are the predictor byte and an empty parameter list, and the 1 bit
    // announces runs. A value is still coded for each pixel, NoData or not, so the stream after
    // the runs has w * h zeros.
    BitWriter out;
    out.write_bits(0x00, 8);
    out.write_bits(0x00, 8);
    out.write_bit(1);
    for (const auto& fields : runs)
        for (uint32_t f : fields) out.write_bits(f, 8);
    return finish(out, std::vector<int>(std::size_t{w} * h, 0), w, h);
}

TEST(DecoderNodataRuns, RunFieldsAreReadAsWritten) {
    struct Case {
        const char* name;
        uint32_t w, h;
        std::vector<std::vector<uint32_t>> runs;
        std::vector<std::pair<uint32_t, uint32_t>> nodata;  // [first, last) pixel ranges
    };
    // Runs alternate between valid and NoData and start with valid. In the first case 100 valid
    // pixels are followed by 255 + 0 + 45 = 300 NoData ones. In the last, 2 valid pixels are
    // followed by a run of 255 + 16 = 271, of which only the 7 pixels left in the block count.
    const Case cases[] = {
        {"20 x 20, last 300 NoData: 100 then 300", 20, 20, {{0x64}, {0xFF, 0x00, 0x2D}}, {{100, 400}}},
        {"5 pixels, pixels 3 and 4 NoData", 5, 1, {{3}, {2}}, {{3, 5}}},
        {"first pixel NoData starts with an empty valid run", 4, 2, {{0}, {1}, {7}}, {{0, 1}}},
        {"a run of exactly 255", 16, 16, {{0xFF, 0x00, 0x00}, {1}}, {{255, 256}}},
        {"600 as two 0xFF fields", 30, 20, {{0xFF, 0x00, 0xFF, 0x00, 0x5A}}, {}},
        {"a run longer than the block is cut", 3, 3, {{2}, {0xFF, 0x00, 0x10}}, {{2, 9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = container_of(header_of(c.w, c.h), {{0, 0, c.w, c.h, zero_block_with_runs(c.w, c.h, c.runs)}});
        const IntGrid out = decode_all(*reader);
        std::vector<uint8_t> expected(std::size_t{c.w} * c.h, 0);
        // The expected mask is built from half-open ranges, independent of the run fields, so that
        // a misread field cannot cancel itself out.
        for (auto [first, last] : c.nodata) std::fill(expected.begin() + first, expected.begin() + last, 1);
        EXPECT_EQ(out.nodata_mask, expected);
        EXPECT_EQ(out.values, std::vector<int>(expected.size(), 0));
    }
}

TEST(DecoderNodataRuns, MaskIsClearedForBlocksWithoutNodata) {
    // One worker decodes an all-NoData superblock, then one without NoData at
    // the same superblock-local pixels.
    const std::vector<uint8_t> all_nodata = zero_block_with_runs(512, 4, {{0}, {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 8}});
    BitWriter plain;
    // These 16 bits are the predictor byte and the parameter count, both 0; the flag after them
    // says there is no NoData.
    plain.write_bits(0, 16);
    plain.write_bit(0);
    const auto valid = finish(plain, std::vector<int>(512 * 4, 0), 512, 4);
    ScratchDir dir;
    const auto path = dir / "two.ryk";
    {
        RykWriter writer(path.string(), header_of(1024, 4));
        // The two blocks have to go into separate superblocks, so the file is written here and not
        // through container_of. A mask left over from the first would mark the second as NoData.
        writer.write_superblock(0, {{0, 0, 512, 4, all_nodata, 0, 0}});
        writer.write_superblock(1, {{512, 0, 512, 4, valid, 0, 1}});
        writer.finalize();
    }
    RykReader reader(path.string());
    const IntGrid out = decode_all(reader, 1);
    for (uint32_t x = 0; x < 1024; ++x) ASSERT_EQ(out.nodata_mask[x], x < 512 ? 1 : 0) << "column " << x;
}

TEST(DecoderFractional, QuotientAndRemainderPlanesAtPrecisionOneTenth) {
    // Scale 10. Block A (0, 0) holds -17: quotient -1, remainder -7, the
    // remainder plane raw (254). Block B (1, 0) holds 23 (quotient 2,
    // remainder 3), both planes predicted by Left from A's split: 2 - (-1)
    // and 3 - (-7).
    auto block = [](uint32_t remainder_byte, std::vector<int> values) {
        // At precision 0.1 the remainder byte stands between the predictor byte and the parameter
        // count. The values hold the quotient plane first and then the remainder plane, here one
        // pixel each.
        BitWriter out;
        out.write_bits(0x01, 8);  // Left, no residual predictor
        out.write_bits(remainder_byte, 8);
        out.write_bits(0, 8);
        out.write_bit(0);
        return finish(out, values, 1, 1, 0.1);
    };
    auto reader = container_of(header_of(2, 1, 0.1), {{0, 0, 1, 1, block(254, {-1, -7})},
                                                      {1, 0, 1, 1, block(1, {3, 10})}});
    // The first pixel is -1 * 10 - 7 = -17. The second adds its residuals to the first one's
    // split, 3 - 1 = 2 and 10 - 7 = 3, which gives 2 * 10 + 3 = 23.
    EXPECT_EQ(decode_all(*reader).values, (std::vector<int>{-17, 23}));

    // Remainder byte 255 and bytes naming no predictor: no remainder plane.
    for (uint32_t none : {255u, 6u, 200u}) {
        // A second value, 99, is coded all the same and must be ignored: the pixel is 42 from the
        // first value alone, with no scaling by 10.
        auto plain = container_of(header_of(1, 1, 0.1), {{0, 0, 1, 1, block(none, {42, 99})}});
        EXPECT_EQ(decode_all(*plain).values, std::vector<int>{42}) << "remainder byte " << none;
    }
}

TEST(DecoderWavelet, LevelsFollowTheBlockSize) {
    // In these cases the level count is the base-2 logarithm of the shorter side, rounded down: 13
    // x 6 has a shorter side of 6 and gets 2 levels, while a side of 1 gets none.
    for (auto [w, h, levels] : {std::tuple{1u, 8u, 0u}, {4u, 4u, 2u}, {8u, 8u, 3u}, {13u, 6u, 2u}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        const IntGrid grid = sample_block(w, h);
        std::vector<int> coefficients = grid.values;
        // The transform works in place, so it runs on a copy. The level count is not stored in the
        // block; the decoder must derive the same number from the size, or the pixels come out
        // wrong.
        ryk::transform::CDF53Transform::forward_2d(coefficients, w, h, levels);
        BitWriter out;
        out.write_bit(0);  // the wavelet block starts with the NoData flag
        auto reader = container_of(header_of(w, h, 1.0, 1), {{0, 0, w, h, finish(out, coefficients, w, h, 1.0, 1)}});
        EXPECT_EQ(decode_all(*reader).values, grid.values);
    }
}

TEST(DecoderCorruptBlocks, HeaderFieldsAndUnderflow) {
    // This returns its argument unchanged; it gives the brace lists in the table the type of a
    // byte vector.
    auto raw = [](std::vector<uint8_t> bytes) { return bytes; };
    struct Case {
        const char* name;
        uint32_t w, h;
        std::vector<uint8_t> payload;
        const char* message;
    };
    // 0xE0 is 7 * 32 + 0, so the residual id is at fault, while 0x06 and 0x1F carry only a bad
    // predictor id. In the payload ending in 0x80, the top bit announces runs and zeros follow;
    // runs of length 0 never fill the block, so only the underflow check ends the loop.
    const Case cases[] = {
        {"residual predictor 7", 4, 4, raw({0xE0, 0, 0, 0, 0, 0, 0}), "Corrupt RYK: unknown residual predictor id 7"},
        {"predictor 6", 4, 4, raw({0x06, 0, 0, 0, 0, 0, 0}), "Corrupt RYK: unknown predictor id 6"},
        {"predictor 31", 4, 4, raw({0x1F, 0, 0, 0, 0, 0, 0}), "Corrupt RYK: unknown predictor id 31"},
        {"empty payload of 64 x 64", 64, 64, {}, "Corrupt RYK: block bitstream underflow "},
        {"NoData runs past the end", 64, 64, raw({0x00, 0x00, 0x80}), "Corrupt RYK: block bitstream underflow "},
        {"parameters past the end", 4, 4, raw({0x03, 0xFF}), "Corrupt RYK: block bitstream underflow "},
        {"polynomial without order", 4, 4, raw({0x03, 0x00, 0x00, 0, 0, 0, 0, 0}),
         "Corrupt RYK: Polynomial predictor missing order parameter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = container_of(header_of(c.w, c.h), {{0, 0, c.w, c.h, c.payload}});
        expect_corrupt(*reader, c.message);
    }
}

TEST(DecoderCorruptBlocks, EmptyPayloadOfOnePixelReadsAsZeroBits) {
    // Predictor byte 0, no parameters, NoData flag 0: well within the overrun limit.
    auto reader = container_of(header_of(1, 1), {{0, 0, 1, 1, {}}});
    uint32_t blocks = 0;
    const IntGrid out = decode_all(*reader, 1, &blocks);
    EXPECT_EQ(blocks, 1u);
    EXPECT_EQ(out.nodata_mask[0], 0);
}

TEST(DecoderIndexLayout, BlocksMustTileTheirSuperblockInOrder) {
    const IntGrid grid = sample_block(64, 64);
    // The payload fits a 64 x 64 block. Cases with other sizes can reuse it because the layout
    // must be refused before any payload is decoded.
    const auto good = predictor_block(grid, 0, 0);
    struct Case {
        const char* name;
        uint32_t w, h;
        std::vector<Block> blocks;
        const char* message;
    };
    // The block at 500 with a width of 100 ends at 600, beyond the superblock edge at 512. The
    // 128-wide grid with one block lacks columns 64 to 127. In the last case the blocks cover
    // everything and only their order is wrong.
    const Case cases[] = {
        {"zero width", 64, 64, {{0, 0, 0, 64, good}}, "Corrupt RYK: empty block at 0, 0"},
        {"zero height", 64, 64, {{0, 0, 64, 0, good}}, "Corrupt RYK: empty block at 0, 0"},
        {"past the grid edge", 64, 64, {{0, 0, 64, 65, good}},
         "Corrupt RYK: block at 0, 0 of 64 x 65 pixels does not lie inside its superblock"},
        {"across a superblock edge", 600, 64, {{0, 0, 512, 64, good}, {500, 0, 100, 64, good}},
         "Corrupt RYK: block at 500, 0 of 100 x 64 pixels does not lie inside its superblock"},
        {"huge size that would wrap", 64, 64, {{0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, good}},
         "Corrupt RYK: block at 0, 0 of 4294967295 x 4294967295 pixels does not lie inside its superblock"},
        {"pixels not covered", 128, 64, {{0, 0, 64, 64, good}},
         "Corrupt RYK: superblock at 0, 0 is not fully covered by its blocks"},
        {"no blocks at all", 64, 64, {}, "Corrupt RYK: superblock at 0, 0 is not fully covered by its blocks"},
        {"covered twice", 64, 64, {{0, 0, 64, 64, good}, {0, 0, 64, 64, good}},
         "Corrupt RYK: block at 0, 0 overlaps another block"},
        {"right block before left block", 128, 64, {{64, 0, 64, 64, good}, {0, 0, 64, 64, good}},
         "Corrupt RYK: block at 64, 0 comes before the blocks above or left of it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = container_of(header_of(c.w, c.h), c.blocks);
        expect_corrupt(*reader, c.message);
    }
}

TEST(DecoderIndexLayout, DecodeFileRejectsAnIndexNotCoveringTheHeaderGrid) {
    // A hostile header claiming a huge grid is rejected before the grid is allocated.
    ScratchDir dir;
    const IntGrid grid = sample_block(64, 64);
    // The single block covers 64 * 64 = 4096 pixels. The claimed grids hold 8192 pixels,
    // 3600000000 pixels, and a number that does not fit 32 bits, so the comparison must use a
    // 64-bit product.
    for (auto [w, h] : {std::pair{128u, 64u}, std::pair{60000u, 60000u}, std::pair{0xFFFFFFFFu, 0xFFFFFFFFu}}) {
        const auto path = dir / "claims.ryk";
        {
            RykWriter writer(path.string(), header_of(w, h));
            writer.write_superblock(0, {{0, 0, 64, 64, predictor_block(grid, 0, 0), 0, 0}});
            writer.finalize();
        }
        try {
            ryk::api::decode_file(path.string(), (dir / "out.tif").string(), {});
            ADD_FAILURE() << "decoded a " << w << " x " << h << " grid from one block";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Corrupt RYK: block index covers 4096 pixels of a " + std::to_string(w) +
                                                 " x " + std::to_string(h) + " grid");
        }
    }
}

TEST(DecoderHeader, UnusablePrecisionIsCorrupt) {
    const IntGrid grid = sample_block(4, 4);
    // NaN makes every ordered comparison false, so a test for zero or less would let it through.
    // 1e-300 is positive and finite, but its scale of 1e300 is far beyond any integer.
    for (double precision : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(), 1e-300}) {
        SCOPED_TRACE(precision);
        auto reader = container_of(header_of(4, 4, precision), {{0, 0, 4, 4, predictor_block(grid, 0, 0)}});
        expect_corrupt(*reader, "Corrupt RYK: precision");
    }
}

TEST(DecoderArguments, RegionAndOutputGridAreChecked) {
    const IntGrid grid = sample_block(4, 4);
    auto reader = container_of(header_of(4, 4), {{0, 0, 4, 4, predictor_block(grid, 0, 0)}});
    IntGrid out;
    out.width = out.height = 2;
    out.values.assign(4, 0);
    out.nodata_mask.assign(4, 0);
    // The three refusals are a negative origin, an origin where adding the width would overflow an
    // int, and a 3 x 2 region that does not match the 2 x 2 output grid.
    EXPECT_THROW(ryk::api::detail::decode_blocks(*reader, out, -1, 0, 2, 2, 1), std::invalid_argument);
    EXPECT_THROW(ryk::api::detail::decode_blocks(*reader, out, 0x7FFFFFFF, 0, 2, 2, 1), std::invalid_argument);
    EXPECT_THROW(ryk::api::detail::decode_blocks(*reader, out, 0, 0, 3, 2, 1), std::invalid_argument);
    // The region starts at the last pixel of the 4 x 4 grid, so just one of its four pixels
    // exists. That pixel has index 3 * 4 + 3 = 15 in the source and lands at index 0 of the
    // output.
    EXPECT_EQ(ryk::api::detail::decode_blocks(*reader, out, 3, 3, 2, 2, 1), 1u);
    EXPECT_EQ(out.values[0], grid.values[15]);
    EXPECT_EQ(out.values[1], 0);  // beyond the grid: untouched
}

// Files encoded here, then damaged: payload bytes flipped or payloads cut
// short, with the index CRC recomputed so that the decoder itself meets the
// damage. Every outcome must be a decode or a std::runtime_error.
class DecoderFuzz : public ::testing::TestWithParam<ryk::api::EncodeOptions> {};

TEST_P(DecoderFuzz, DamagedPayloadsNeverCrash) {
    ScratchDir dir;
    // 150 x 90 with a NoData stripe, so that runs and all stages are present.
    std::vector<double> samples(150 * 90);
    // Columns 41 to 46 become the NoData stripe. The fractional slopes leave remainders to code
    // when the precision is 0.1.
    for (uint32_t y = 0; y < 90; ++y)
        for (uint32_t x = 0; x < 150; ++x)
            samples[y * 150 + x] = (x > 40 && x < 47) ? -9999.0 : 200.0 + 30.0 * std::sin(x * 0.1) + 0.37 * y + (x * y % 7) * 0.3;
    ryk::TerrainView view;
    view.data = samples.data();
    view.width = 150;
    view.height = 90;
    view.nodata = -9999.0;
    ryk::io::write_gdal((dir / "src.tif").string(), view);
    const auto path = dir / "src.ryk";
    ryk::api::encode_file((dir / "src.tif").string(), path.string(), GetParam());
    const auto original = ryk::test::read_bytes(path);
    const auto info = ryk::api::info_file(path.string());
    // The first index entry begins 4 bytes after index_offset, and entries follow one another at a
    // fixed size.
    const uint64_t index_at = info.header.index_offset + 4;

    // This stores a new payload size and a matching checksum in entry i, so the damage gets past
    // the CRC check and reaches the block decoder. The payload must be changed before the call,
    // since the checksum is taken from the bytes as they stand, and size must not exceed what is
    // stored there.
    auto patch_entry = [&](std::vector<uint8_t>& bytes, std::size_t i, uint64_t size) {
        const auto& e = info.blocks[i];
        const uint32_t crc = ryk::container::compute_crc32({bytes.data() + e.offset, size});
        uint8_t* entry = bytes.data() + index_at + i * ryk::container::kIndexEntryBytes;
        // Size and checksum are written lowest byte first: a size of 300, or 0x12C, becomes 0x2C,
        // 0x01 and six zeros.
        for (int b = 0; b < 8; ++b) entry[24 + b] = static_cast<uint8_t>(size >> (8 * b));
        for (int b = 0; b < 4; ++b) entry[32 + b] = static_cast<uint8_t>(crc >> (8 * b));
    };
    auto try_decode = [&](const std::vector<uint8_t>& bytes) {
        // The reader is opened outside the try, so a failure to open fails the test: the damage is
        // confined to payloads and their entries. Decoding with two threads also checks that an
        // error raised in a worker reaches the caller.
        auto reader = RykReader::from_bytes(std::string(bytes.begin(), bytes.end()));
        try {
            decode_all(*reader, 2);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Corrupt RYK: ", 0), 0u) << e.what();
        }
    };

    // The fixed seed makes each run draw the same damage, so a failure can be repeated.
    std::mt19937 random(1234);
    for (int round = 0; round < 150; ++round) {
        auto bytes = original;
        const std::size_t i = random() % info.blocks.size();
        const auto& e = info.blocks[i];
        const int flips = 1 + static_cast<int>(random() % 3);
        // Two flips may hit the same bit and cancel out, so a round can leave the block intact; a
        // successful decode is therefore accepted.
        for (int f = 0; f < flips; ++f) bytes[e.offset + random() % e.size] ^= static_cast<uint8_t>(1u << (random() % 8));
        patch_entry(bytes, i, e.size);
        try_decode(bytes);
    }
    for (std::size_t i = 0; i < info.blocks.size(); ++i)
        for (uint64_t keep : {uint64_t{0}, uint64_t{1}, uint64_t{3}, info.blocks[i].size / 2}) {
            // The bytes beyond the cut stay in the file and only the recorded size shrinks, so the
            // decoder must stop at the size in the index and not read on.
            auto bytes = original;
            patch_entry(bytes, i, keep);
            try_decode(bytes);
        }
}

// The params argument ends up in context_model. Encoding runs on one thread.
ryk::api::EncodeOptions fuzz_mode(double precision, int32_t pipeline, int32_t params, bool fixed) {
    ryk::api::EncodeOptions o;
    o.precision = precision;
    o.pipeline_id = pipeline;
    o.context_model = params;
    o.disable_quadtree = fixed;
    o.num_threads = 1;
    return o;
}

// The modes cover whole steps, a precision of 0.1 with the quadtree turned off, and the wavelet
// pipeline, which is given a whole step.
INSTANTIATE_TEST_SUITE_P(Modes, DecoderFuzz,
                         ::testing::Values(fuzz_mode(1.0, 0, 0, false), fuzz_mode(0.1, 0, 1, true),
                                           fuzz_mode(1.0, 1, 1, false)));

}  // namespace
