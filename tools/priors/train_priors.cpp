// Trains the initial probabilities of the compact model's primed block
// formats: every superblock of every DEM in a folder (default
// ../shared/data/dem) is coded in the unprimed format 3 at precision 1 and,
// for floating-point DEMs, 0.1 and 0.01; each adaptive probability's final
// value enters a mean on the logistic scale weighted by its count of updates.
// Signs are pooled over the activity (their table is by fraction, lean and
// the neighbours' signs). Each mean is stored as a byte b, the probability
// b / 256 of a 0; a decision no block met keeps 128 (one half).
//
// The table in the code is frozen: files in the primed formats depend on
// every byte, so a retrained table (other data, another model) needs new
// block formats. This program made it from the shared DEMs.
//
//   build/tools/priors/train_priors [DEM_DIR] > src/compact/initial_probabilities.hpp
//   build/tools/priors/train_priors --markdown [DEM_DIR]   (the table for docs/compact-format.md)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "compact/block_encoder.hpp"
#include "dem_files.hpp"
#include "compact/compact.hpp"
#include "ryk/io.hpp"

namespace {

using namespace ryk::compact;

struct Mean {
    double sum = 0, weight = 0;
    void add(AdaptiveBit const& b) {
        if (b.seen == 0) return;
        const double p = std::clamp(b.p0 / 65536.0, 1e-4, 1 - 1e-4);
        sum += b.seen * std::log(p / (1 - p));
        weight += b.seen;
    }
    uint8_t byte() const {
        if (weight == 0) return 128;
        const double p = 1 / (1 + std::exp(-sum / weight));
        return static_cast<uint8_t>(std::clamp(std::lround(p * 256), 1L, 255L));
    }
};

struct Tables {
    std::vector<Mean> zero = std::vector<Mean>(kFineContexts);
    std::vector<Mean> sign = std::vector<Mean>(kFractions * kLeans * 9);
    std::vector<Mean> exponent = std::vector<Mean>(kActivityContexts * kSpreadContexts * kExponentBits);

    void add(Probabilities const& pr) {
        for (uint32_t c = 0; c < kFineContexts; ++c) zero[c].add(pr.zero[c]);
        for (uint32_t c = 0; c < kFineContexts * 9; ++c) {
            const uint32_t fine = c / 9;
            sign[((fine / kLeans) % kFractions * kLeans + fine % kLeans) * 9 + c % 9].add(pr.sign[c]);
        }
        for (uint32_t c = 0; c < kActivityContexts * kSpreadContexts; ++c)
            for (uint32_t k = 0; k < kExponentBits; ++k) exponent[c * kExponentBits + k].add(pr.exponent[c][k]);
    }
};

void print_array(char const* name, std::vector<Mean> const& means, uint32_t per_line) {
    std::printf("inline constexpr std::array<uint8_t, %zu> %s{\n", means.size(), name);
    for (std::size_t i = 0; i < means.size(); ++i)
        std::printf("%s%u,%s", i % per_line == 0 ? "    " : " ", means[i].byte(),
                    i % per_line == per_line - 1 || i + 1 == means.size() ? "\n" : "");
    std::printf("};\n");
}

// One line per row of `per_line` bytes, in hexadecimal: "<first index>: hh hh ...".
void print_markdown(char const* name, std::vector<Mean> const& means, uint32_t per_line) {
    std::printf("%s (%zu bytes):\n\n```\n", name, means.size());
    for (std::size_t i = 0; i < means.size(); i += per_line) {
        std::printf("%5zu:", i);
        for (std::size_t j = i; j < std::min(means.size(), i + per_line); ++j) std::printf(" %02x", means[j].byte());
        std::printf("\n");
    }
    std::printf("```\n\n");
}

}  // namespace

int main(int argc, char** argv) {
    bool markdown = false;
    if (argc > 1 && std::string(argv[1]) == "--markdown") {
        markdown = true;
        --argc;
        ++argv;
    }
    int status = 0;
    const auto files = ryk::bench::dem_files_of(argc, argv, "train_priors", "[--markdown] [DEM_DIR]", status);
    if (status != 0) return status;
    if (files.empty()) {
        std::fprintf(stderr, "train_priors: no DEM (.tif) found\n");
        return 1;
    }
    Tables tables;
    std::string sources;
    for (auto const& path : files) {
        for (double precision : {1.0, 0.1, 0.01}) {
            ryk::io::RasterInfo info;
            const auto grid = ryk::io::read_gdal_quantized(path.string(), precision, info);
            if (!info.floating_point && precision != 1.0) break;
            const uint32_t s = ryk::core::kSuperblockSize;
            for (uint32_t sy = 0; sy < grid.height; sy += s)
                for (uint32_t sx = 0; sx < grid.width; sx += s) {
                    ryk::terrain::IntGrid sb;
                    copy_superblock(grid, sx, sy, std::min(s, grid.width - sx), std::min(s, grid.height - sy), sb);
                    std::vector<uint8_t> bytes;
                    Probabilities final_state;
                    encode_block(sb, kRefinedFormat, bytes, &final_state);
                    tables.add(final_state);
                }
        }
        sources += "//   " + path.filename().string() + "\n";
    }
    if (markdown) {
        print_markdown("Zero flags, by fine context", tables.zero, 36);
        print_markdown("Signs, by (fraction x 9 + lean) x 9 + sign pattern", tables.sign, 27);
        print_markdown("Exponent bits, by (activity context x 8 + spread) x 32 + bit", tables.exponent, 32);
        return 0;
    }
    std::printf(
        "// The trained initial probabilities of the compact model's primed block\n"
        "// formats (6, 7 and 8): byte b starts an adaptive probability at p0 = 256 b\n"
        "// (a 0 with probability b / 256). docs/compact-format.md lists the same\n"
        "// bytes. Do not edit: files in the primed formats depend on every byte.\n"
        "// Written by tools/priors/train_priors from\n%s"
        "#pragma once\n\n#include <array>\n#include <cstdint>\n\nnamespace ryk::compact {\n\n"
        "inline constexpr uint16_t initial_p0(uint8_t b) { return static_cast<uint16_t>(b << 8); }\n\n"
        "/// Zero flags, by fine context.\n",
        sources.c_str());
    print_array("kInitialZero", tables.zero, 24);
    std::printf("/// Signs, by (fraction x 9 + lean) x 9 + the pattern of W's and N's residual signs.\n");
    print_array("kInitialSign", tables.sign, 27);
    std::printf("/// Exponent bits, by (activity context x 8 + spread) x 32 + bit.\n");
    print_array("kInitialExponent", tables.exponent, 32);
    std::printf("\n}  // namespace ryk::compact\n");
    return 0;
}
