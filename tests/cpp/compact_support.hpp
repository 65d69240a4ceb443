// Helpers of the compact-model tests: grids made here, compact files built
// through the real writer and read back through the real reader.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/blocks.hpp"
#include "coding/coding.hpp"
#include "ryk/container.hpp"
#include "ryk/terrain.hpp"
#include "test_support.hpp"

namespace ryk::test {

/// Smooth hills plus a little noise, in units of `step` (values of a grid
/// quantized at precision `step` metres), with an optional NoData mask.
inline terrain::IntGrid hills(uint32_t w, uint32_t h, double per_unit, bool nodata, uint32_t seed = 7) {
    terrain::IntGrid g;
    g.width = w;
    g.height = h;
    g.values.resize(std::size_t{w} * h);
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 0.4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const double z = 300.0 + 40.0 * std::sin(x * 0.021) * std::cos(y * 0.017) + 0.05 * x + noise(random) * 0.3;
            g.values[std::size_t{y} * w + x] = static_cast<int32_t>(std::lround(z * per_unit));
        }
    if (nodata) {
        g.nodata_mask.assign(g.values.size(), 0);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                if ((x / 7 + y / 5) % 9 == 0 || (x * 31 + y * 17) % 97 == 0) g.nodata_mask[std::size_t{y} * w + x] = 1;
    }
    return g;
}

/// A compact file of `grid` in memory, made by the encoder through a real writer.
inline std::vector<uint8_t> compact_file(const terrain::IntGrid& grid, unsigned threads = 1,
                                         bool disable_quadtree = false, double precision = 1.0) {
    ScratchDir dir;
    const auto path = dir / "compact.ryk";
    {
        container::RykHeader header;
        header.context_model = 2;
        header.width = grid.width;
        header.height = grid.height;
        header.precision = precision;
        container::RykWriter writer(path.string(), header);
        ryk::api::detail::encode_blocks(grid, writer, coding::PipelineContext::make(precision, 2, 0, disable_quadtree, threads));
        writer.finalize();
    }
    return read_bytes(path);
}

inline std::unique_ptr<container::RykReader> reader_of(const std::vector<uint8_t>& bytes) {
    return container::RykReader::from_bytes(std::string(bytes.begin(), bytes.end()));
}

/// Decodes the region (x, y, w, h) of a file in memory.
inline terrain::IntGrid decode_region(const std::vector<uint8_t>& bytes, uint32_t x, uint32_t y, uint32_t w,
                                      uint32_t h, unsigned threads = 1, uint32_t* blocks = nullptr) {
    auto reader = reader_of(bytes);
    terrain::IntGrid out;
    out.width = w;
    out.height = h;
    out.values.assign(std::size_t{w} * h, 0);
    out.nodata_mask.assign(out.values.size(), 0);
    const uint32_t n = ryk::api::detail::decode_blocks(*reader, out, static_cast<int>(x), static_cast<int>(y),
                                                  static_cast<int>(w), static_cast<int>(h), threads);
    if (blocks) *blocks = n;
    return out;
}

inline terrain::IntGrid decode_whole(const std::vector<uint8_t>& bytes, unsigned threads = 1) {
    auto reader = reader_of(bytes);
    return decode_region(bytes, 0, 0, reader->header.width, reader->header.height, threads);
}

/// Valid pixels keep their value, NoData pixels their flag; the values under
/// the mask are the decoder's fill and not compared.
inline void expect_same_pixels(const terrain::IntGrid& expected, const terrain::IntGrid& actual) {
    ASSERT_EQ(expected.width, actual.width);
    ASSERT_EQ(expected.height, actual.height);
    std::size_t bad = 0;
    for (std::size_t i = 0; i < expected.values.size() && bad < 5; ++i) {
        const bool nodata = !expected.nodata_mask.empty() && expected.nodata_mask[i] != 0;
        if (nodata != (actual.nodata_mask[i] != 0) || (!nodata && expected.values[i] != actual.values[i])) {
            ADD_FAILURE() << "pixel " << i % expected.width << ", " << i / expected.width << ": expected "
                          << (nodata ? std::string("NoData") : std::to_string(expected.values[i])) << ", got "
                          << (actual.nodata_mask[i] ? std::string("NoData") : std::to_string(actual.values[i]));
            ++bad;
        }
    }
}

}  // namespace ryk::test
