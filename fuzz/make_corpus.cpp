// Writes the fuzzers' seed corpus from real encodes of small synthetic rasters:
//   make_fuzz_corpus <dir>
// creates <dir>/fuzz_container (whole files), <dir>/fuzz_block (settings bytes
// followed by one real block) and <dir>/fuzz_stream (settings bytes followed by
// a residual stream). Deterministic, so the corpus in the repository can be
// remade byte for byte.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/blocks.hpp"
#include "fuzz_inputs.hpp"
#include "coding/coding.hpp"
#include "compact/block_layout.hpp"
#include "compact/pixel_model.hpp"
#include "compact/static_block.hpp"
#include "compact/compact.hpp"
#include "ryk/container.hpp"

namespace {

namespace fs = std::filesystem;
using ryk::terrain::IntGrid;

struct Mode {
    const char* name;
    uint8_t pipeline_id;
    uint16_t context_model;
    std::size_t precision_index;  // into ryk::fuzz::kPrecisions
    bool disable_quadtree;
    bool holes;
};

// Smooth slopes with a little deterministic roughness, and optional NoData holes.
IntGrid make_grid(uint32_t w, uint32_t h, bool holes, int32_t amplitude) {
    IntGrid g;
    g.width = w;
    g.height = h;
    g.values.resize(std::size_t{w} * h);
    g.nodata_mask.assign(g.values.size(), 0);
    uint32_t state = 12345;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            state = state * 1103515245u + 12345u;
            const double v = 40.0 * std::sin(x * 0.13) + 25.0 * std::cos(y * 0.21) + 3.0 * x - 2.0 * y;
            const int32_t noise = static_cast<int32_t>((state >> 16) % 3) - 1;
            g.values[std::size_t{y} * w + x] = static_cast<int32_t>(v) * amplitude + noise;
            if (holes && ((x > 5 && x < 12 && y > 3 && y < 9) || (x + y) % 97 == 0))
                g.nodata_mask[std::size_t{y} * w + x] = 1;
        }
    return g;
}

void write_file(fs::path const& p, std::vector<uint8_t> const& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::vector<uint8_t> read_file(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    for (const char* t : {"fuzz_container", "fuzz_block", "fuzz_stream"}) fs::create_directories(root / t);

    const Mode modes[] = {
        {"simple", 0, 0, 0, false, true},     {"extended", 0, 1, 0, false, false},
        {"fixed64", 0, 0, 0, true, true},     {"half", 0, 1, 1, false, true},
        {"tenth", 0, 0, 2, false, false},      {"wavelet", 1, 0, 0, false, true},
        {"wavelet_ext", 1, 1, 5, true, false}, {"compact", 0, 2, 0, false, true},
        {"compact_hundredth", 0, 2, 4, true, false},
    };
    const fs::path scratch = fs::temp_directory_path() / "ryk-fuzz-corpus.ryk";
    for (const Mode& m : modes) {
        // 66 x 65 with fixed blocks gives four blocks (64 x 64, 2 x 64, 64 x 1, 2 x 1); 24 x 20 one block.
        const uint32_t w = m.disable_quadtree ? 66 : 24, h = m.disable_quadtree ? 65 : 20;
        const double precision = ryk::fuzz::kPrecisions[m.precision_index];
        const IntGrid grid = make_grid(w, h, m.holes, precision < 1.0 ? 10 : 1);
        ryk::container::RykHeader header;
        header.pipeline_id = m.pipeline_id;
        header.context_model = m.context_model;
        header.precision = precision;
        header.width = w;
        header.height = h;
        if (m.holes) {
            header.flags |= ryk::container::kFlagHasNodata;
            header.nodata_value = -9999.0;
        }
        if (m.disable_quadtree) header.flags |= ryk::container::kFlagQuadtreeDisabled;
        header.wkt_projection = "LOCAL_CS[\"x\"]";
        {
            ryk::container::RykWriter writer(scratch.string(), header);
            ryk::api::detail::encode_blocks(
                grid, writer, ryk::coding::CodingParameters::make(precision, m.context_model, m.pipeline_id,
                                                                 m.disable_quadtree, 1));
            writer.finalize();
        }
        write_file(root / "fuzz_container" / (std::string(m.name) + ".ryk"), read_file(scratch));

        // Each block with the settings that decode it as a one-block grid.
        auto reader = ryk::container::RykReader::from_bytes(
            [&] { auto b = read_file(scratch); return std::string(b.begin(), b.end()); }());
        int k = 0;
        for (auto const& e : reader->entries) {
            ryk::fuzz::BlockSettings s;
            s.pipeline_id = m.pipeline_id;
            s.context_model = m.context_model;
            s.has_nodata = m.holes;
            s.width = e.width;
            s.height = e.height;
            const auto prefix = s.bytes(m.precision_index);
            std::vector<uint8_t> input(prefix.begin(), prefix.end());
            const auto payload = reader->read_block(e);
            input.insert(input.end(), payload.begin(), payload.end());
            write_file(root / "fuzz_block" / (std::string(m.name) + "_" + std::to_string(k++)), input);
        }
    }
    fs::remove(scratch);

    // A compact block of each numbered format, and of format 22 with a few
    // options, with NoData, whatever the encoder's choice; the strided ones
    // code values on a stride of 6. The fitted ones carry zero weights on so
    // small a grid, which the fuzzer mutates like any other bytes.
    struct CompactSeed {
        int format, options;
        std::string name;
    };
    std::vector<CompactSeed> compact_seeds;
    for (int format = 0; format < ryk::compact::kAdaptiveFormat; ++format)
        compact_seeds.push_back({format, 0, "compact_format" + std::to_string(format)});
    for (int options : {0x22, 0x30, 0x3D})
        compact_seeds.push_back({ryk::compact::kAdaptiveFormat, options, "compact_format22_options" + std::to_string(options)});
    // Format 23 (static codes) codes grids without NoData, and with the
    // NoData mask (option 0x10) grids with it; with the fraction contexts
    // (option 0x20), grids large enough to fit the taps, whose sums then fall
    // between whole numbers; with the cliff switch (option 0x40) or the flat
    // runs (0x80), such grids levelled to their lowest values (cliffs down
    // to a flat floor).
    for (int options : {0x00, 0x0C, 0x10, 0x1C, 0x28, 0x3C, 0x48, 0x7C, 0x80, 0x98, 0xFC})
        compact_seeds.push_back({ryk::compact::kStaticFormat, options, "compact_format23_options" + std::to_string(options)});
    for (const auto& seed : compact_seeds) {
        const bool static_codes = seed.format == ryk::compact::kStaticFormat;
        const bool nodata = !static_codes || (seed.options & ryk::compact::static_option::kMask) != 0;
        const bool strided = static_codes ? (seed.options & ryk::compact::static_option::kStride) != 0
                             : seed.format == ryk::compact::kAdaptiveFormat
                                 ? ryk::compact::layout_of_options(static_cast<uint8_t>(seed.options))->strided
                                 : ryk::compact::layout_of_format(static_cast<uint8_t>(seed.format)).strided;
        const bool fraction = static_codes && (seed.options & ryk::compact::static_option::kFraction) != 0;
        const bool cliff = static_codes && (seed.options & (ryk::compact::static_option::kCliff |
                                                            ryk::compact::static_option::kFlatRuns)) != 0;
        IntGrid grid = fraction || cliff ? make_grid(80, 70, nodata, 1) : make_grid(24, 20, nodata, 10);
        if (cliff)
            for (auto& v : grid.values) v = v < 60 ? -40 : v;
        if (strided)
            for (auto& v : grid.values) v = v * 6 + 5;
        std::vector<uint8_t> block;
        ryk::compact::encode_superblock(grid, block, seed.format, seed.options);
        ryk::fuzz::BlockSettings s;
        s.pipeline_id = 0;
        s.context_model = ryk::compact::kContextModel;
        s.has_nodata = nodata;
        s.width = grid.width;
        s.height = grid.height;
        const auto prefix = s.bytes(4);
        std::vector<uint8_t> input(prefix.begin(), prefix.end());
        input.insert(input.end(), block.begin(), block.end());
        write_file(root / "fuzz_block" / seed.name, input);
    }

    // Residual streams: small-valued, sparse and extreme planes, both models, one and two planes.
    int k = 0;
    for (int model = 0; model < 2; ++model)
        for (int fractional = 0; fractional < 2; ++fractional)
            for (int kind = 0; kind < 3; ++kind) {
                const uint32_t w = kind == 2 ? 6 : 17, h = kind == 2 ? 4 : 9;
                const std::size_t n = std::size_t{w} * h * (fractional ? 2 : 1);
                std::vector<int> values(n);
                uint32_t state = 777u + static_cast<uint32_t>(kind);
                for (std::size_t i = 0; i < n; ++i) {
                    state = state * 1103515245u + 12345u;
                    const int32_t r = static_cast<int32_t>(state >> 8);
                    values[i] = kind == 0 ? r % 7 - 3 : kind == 1 ? (i % 40 == 0 ? r % 1000 : 0) : r;
                }
                const auto params = ryk::coding::CodingParameters::make(fractional ? 0.5 : 1.0, model, 0, false, 1);
                ryk::coding::BitWriter out;
                ryk::coding::EncodingContext models;
                ryk::coding::ArithmeticEncoder encoder(out);
                encode_stream(values, w, h, params, encoder, models);
                encoder.flush();
                out.pad_to_byte();
                std::vector<uint8_t> input{static_cast<uint8_t>(model | fractional << 1), static_cast<uint8_t>(w),
                                           static_cast<uint8_t>(h)};
                input.insert(input.end(), out.bytes.begin(), out.bytes.end());
                write_file(root / "fuzz_stream" / ("stream_" + std::to_string(k++)), input);
            }
    return 0;
}
