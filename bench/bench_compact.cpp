// Bits per valid pixel and single-thread speed of the compact coding model on
// every DEM of ../shared/data/dem (or $RYK_DEM_DIR), at precision 1 and, for
// floating-point DEMs, 0.1 and 0.01. Each superblock is coded and decoded in
// memory and checked against the quantized grid. Speeds are megapixels per
// second of thread CPU time on one thread.
//
//   build/bench/bench_compact [--repeat N] [--format F [--options O]] [DEM_DIR]
//
// --repeat N codes and decodes every superblock N times and keeps the fastest
// run of each, for steadier speed figures. --format F (and --options O for
// format 22) codes every superblock in that block format instead of the
// encoder's choice, to weigh what each part of the model costs and saves.
#include <algorithm>
#include <ctime>
#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "coding/coding.hpp"
#include "compact/compact.hpp"
#include "ryk/io.hpp"
#include "dem_files.hpp"

namespace {

// Thread CPU time: the figures stay meaningful on a machine shared with other work.
struct Clock {
    using time_point = double;
    static double now() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    }
};

ryk::terrain::IntGrid crop(ryk::terrain::IntGrid const& g, uint32_t sx, uint32_t sy, uint32_t w, uint32_t h) {
    ryk::terrain::IntGrid s;
    s.width = w;
    s.height = h;
    s.values.resize(std::size_t{w} * h);
    s.nodata_mask.resize(std::size_t{w} * h, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const std::size_t src = std::size_t{sy + y} * g.width + sx + x;
            s.values[std::size_t{y} * w + x] = g.values[src];
            if (!g.nodata_mask.empty()) s.nodata_mask[std::size_t{y} * w + x] = g.nodata_mask[src];
        }
    return s;
}

struct Figures {
    uint64_t bytes = 0, valid = 0, pixels = 0, fallbacks = 0;
    double encode_s = 0, decode_s = 0;
    bool ok = true;
};

Figures run(ryk::terrain::IntGrid const& grid, int repeat, int format, int options) {
    Figures f;
    const uint32_t s = ryk::core::kSuperblockSize;
    for (uint32_t sy = 0; sy < grid.height; sy += s)
        for (uint32_t sx = 0; sx < grid.width; sx += s) {
            const auto sb = crop(grid, sx, sy, std::min(s, grid.width - sx), std::min(s, grid.height - sy));
            std::vector<uint8_t> bytes;
            ryk::terrain::IntGrid back;
            back.width = sb.width;
            back.height = sb.height;
            back.values.resize(sb.values.size());
            back.nodata_mask.resize(sb.values.size());
            double encode_s = 1e30, decode_s = 1e30;
            for (int r = 0; r < repeat; ++r) {
                bytes.clear();
                const double t0 = Clock::now();
                try {
                    ryk::compact::encode_superblock(sb, bytes, format, options);
                } catch (std::invalid_argument const&) {
                    // A superblock the forced format cannot code (NoData in
                    // format 23, values on no stride) takes the encoder's choice.
                    bytes.clear();
                    ryk::compact::encode_superblock(sb, bytes);
                    if (r == 0) ++f.fallbacks;
                }
                const double t1 = Clock::now();
                ryk::compact::decode_superblock(bytes.data(), bytes.size(), back);
                const double t2 = Clock::now();
                encode_s = std::min(encode_s, t1 - t0);
                decode_s = std::min(decode_s, t2 - t1);
            }
            f.encode_s += encode_s;
            f.decode_s += decode_s;
            f.bytes += bytes.size();
            f.pixels += sb.values.size();
            for (std::size_t i = 0; i < sb.values.size(); ++i) {
                const bool nd = sb.nodata_mask[i] != 0;
                if ((back.nodata_mask[i] != 0) != nd || (!nd && back.values[i] != sb.values[i])) f.ok = false;
                f.valid += nd ? 0 : 1;
            }
        }
    return f;
}

// Lossless JPEG XL (effort 7) on the same quantized grids, bits per valid
// pixel, from bench/compare.py: the size to beat.
const std::map<std::pair<std::string, double>, double> kTarget = {
    {{"srtm3_alps_n47e009.tif", 1.0}, 3.648},          {{"srtm1_bigtujunga_utm11n.tif", 1.0}, 3.175},
    {{"srtm3_fortworth_tx.tif", 1.0}, 1.965},          {{"terrainrgb_fuji_z10_float32.tif", 1.0}, 3.819},
    {{"terrainrgb_fuji_z10_float32.tif", 0.1}, 7.213}, {{"lidar_slovenia_1m_float32.tif", 1.0}, 0.288},
    {{"lidar_slovenia_1m_float32.tif", 0.1}, 1.547},   {{"lidar_slovenia_1m_float32.tif", 0.01}, 4.541},
    {{"marsh_tidal_2m_float32.tif", 1.0}, 0.210},      {{"marsh_tidal_2m_float32.tif", 0.1}, 0.934},
    {{"marsh_tidal_2m_float32.tif", 0.01}, 2.742},     {{"lidar_gully_3m_float32.tif", 1.0}, 2.566},
    {{"lidar_gully_3m_float32.tif", 0.1}, 5.272},      {{"lidar_gully_3m_float32.tif", 0.01}, 9.022},
};

}  // namespace

int main(int argc, char** argv) {
    int repeat = 1, format = ryk::compact::kChooseFormat, options = 0;
    for (; argc > 2; argc -= 2, argv += 2) {
        const std::string flag = argv[1];
        if (flag == "--repeat") repeat = std::max(1, std::atoi(argv[2]));
        else if (flag == "--format") format = std::atoi(argv[2]);
        else if (flag == "--options") options = std::atoi(argv[2]);
        else break;
    }
    int status = 0;
    const auto files = ryk::bench::dem_files_of(argc, argv, "bench_compact",
                                                "[--repeat N] [--format F [--options O]] [DEM_DIR]", status);
    if (status != 0) return status;
    std::printf("%-36s %9s %9s %9s %10s %10s %s\n", "file", "precision", "bits/px", "JXL e7", "enc MP/s",
                "dec MP/s", "check");
    double log_sum = 0, log_ratio = 0;
    int count = 0, ratios = 0;
    for (auto const& path : files) {
        const bool is_float = path.filename().string().find("float32") != std::string::npos;
        for (double p : {1.0, 0.1, 0.01}) {
            if (!is_float && p != 1.0) continue;
            ryk::io::RasterInfo info;
            const auto grid = ryk::io::read_gdal_quantized(path.string(), p, info);
            const Figures f = run(grid, repeat, format, options);
            const double bpp = 8.0 * static_cast<double>(f.bytes) / static_cast<double>(std::max<uint64_t>(f.valid, 1));
            const auto target = kTarget.find({path.filename().string(), p});
            const double jxl = target == kTarget.end() ? 0.0 : target->second;
            if (jxl > 0) {
                log_ratio += std::log(bpp / jxl);
                ++ratios;
            }
            std::printf("%-36s %9g %9.3f %9.3f %10.1f %10.1f %s\n", path.filename().string().c_str(), p, bpp, jxl,
                        static_cast<double>(f.pixels) / f.encode_s / 1e6, static_cast<double>(f.pixels) / f.decode_s / 1e6,
                        f.ok ? "ok" : "MISMATCH");
            if (f.fallbacks > 0) std::printf("    %llu superblocks in the encoder's choice\n", static_cast<unsigned long long>(f.fallbacks));
            log_sum += std::log(bpp);
            ++count;
        }
    }
    std::printf("geometric mean bits/px %.4f; against JXL e7 %.4f\n", std::exp(log_sum / count),
                std::exp(log_ratio / std::max(ratios, 1)));
    return 0;
}
