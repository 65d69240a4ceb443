// Reading band 1 of a GDAL raster: whole, or quantized strip by strip.
#include <cpl_conv.h>
#include <gdal.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

#include "io/gdal_support.hpp"
#include "ryk/io.hpp"
#include "terrain/grid_limits.hpp"
#include "terrain/quantize_kernel.hpp"

namespace ryk::io {
namespace {

constexpr uint32_t kStripRows = 256;

struct OpenBand {
    detail::DatasetPtr dataset;
    GDALRasterBand* band = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
};

/// Opens path read-only and takes band 1; checks that it can become a grid.
OpenBand open_band1(const std::string& path) {
    GDALAllRegister();
    OpenBand open;
    CPLErrorReset();
    open.dataset.reset(GDALDataset::FromHandle(GDALOpen(path.c_str(), GA_ReadOnly)));
    if (!open.dataset) throw std::runtime_error(detail::with_gdal_reason("Failed to open GDAL dataset: " + path, path));
    open.band = open.dataset->GetRasterBand(1);
    if (open.band == nullptr) throw std::runtime_error("No raster band found in dataset: " + path);
    const int x = open.band->GetXSize();
    const int y = open.band->GetYSize();
    const auto width = static_cast<uint64_t>(std::max(x, 0));
    const auto height = static_cast<uint64_t>(std::max(y, 0));
    terrain::detail::require_grid_size(width, height, ": " + path);
    open.width = static_cast<uint32_t>(width);
    open.height = static_cast<uint32_t>(height);
    return open;
}

/// Geotransform, NoData value and projection; what the source lacks keeps
/// the caller's value.
void read_georeferencing(GDALDataset& dataset, GDALRasterBand& band, GeoTransform& transform,
                         std::optional<double>& nodata, std::string& wkt) {
    double gt[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    if (dataset.GetGeoTransform(gt) == CE_None)
        transform = GeoTransform{gt[0], gt[1], gt[2], gt[3], gt[4], gt[5]};
    int has_nodata = 0;
    const double value = band.GetNoDataValue(&has_nodata);
    if (has_nodata) nodata = value;
    const char* projection = dataset.GetProjectionRef();
    if (projection != nullptr && projection[0] != '\0') wkt = projection;
}

CPLErr read_rows(GDALRasterBand& band, uint32_t row, uint32_t rows, uint32_t width, double* out) {
    return band.RasterIO(GF_Read, 0, static_cast<int>(row), static_cast<int>(width), static_cast<int>(rows),
                         out, static_cast<int>(width), static_cast<int>(rows), GDT_Float64, 0, 0, nullptr);
}

/// Running statistics of the samples that are not NoData, in reading order.
struct Accumulator {
    double sum = 0.0;
    double sum_squares = 0.0;
    uint64_t count = 0;
    double minimum = std::numeric_limits<double>::max();
    double maximum = -std::numeric_limits<double>::max();

    void add(double v) noexcept {
        ++count;
        sum += v;
        sum_squares += v * v;
        // Comparisons are false for NaN: it enters the sums but never the extremes.
        if (v < minimum) minimum = v;
        if (v > maximum) maximum = v;
    }

    void add_span(const double* v, size_t n, const terrain::detail::NodataTest& nodata) noexcept {
        switch (nodata.rule) {
            case terrain::detail::NodataRule::none:
                for (size_t i = 0; i < n; ++i) add(v[i]);
                return;
            case terrain::detail::NodataRule::equal:
                for (size_t i = 0; i < n; ++i)
                    if (v[i] != nodata.value) add(v[i]);
                return;
            case terrain::detail::NodataRule::nan:
                for (size_t i = 0; i < n; ++i)
                    if (!std::isnan(v[i])) add(v[i]);
                return;
        }
    }

    void store(RasterInfo& info) const noexcept {
        info.valid_pixels = count;
        if (count == 0) {
            info.min_val = info.max_val = info.mean = info.stddev = 0.0;
            return;
        }
        const double mean = sum / static_cast<double>(count);
        const double variance = sum_squares / static_cast<double>(count) - mean * mean;
        info.mean = mean;
        info.stddev = variance > 0.0 ? std::sqrt(variance) : 0.0;
        info.min_val = minimum;
        info.max_val = maximum;
    }
};

}  // namespace

terrain::IntGrid read_gdal_quantized(const std::string& path, double precision, RasterInfo& info) {
    detail::QuietGdalErrors quiet;
    OpenBand open = open_band1(path);
    const uint32_t width = open.width;
    const uint32_t height = open.height;
    info.width = width;
    info.height = height;

    terrain::IntGrid grid;
    grid.width = width;
    grid.height = height;
    const size_t pixels = static_cast<size_t>(width) * height;
    grid.values.resize(pixels);
    grid.nodata_mask.resize(pixels);

    read_georeferencing(*open.dataset, *open.band, info.transform, info.nodata, info.wkt_projection);
    GDALSetCacheMax(detail::kBlockCacheBytes);

    // One strip buffer for the whole read: the floating-point raster is never held whole.
    std::vector<double> strip(static_cast<size_t>(width) * std::min(height, kStripRows));
    const terrain::detail::NodataTest nodata(info.nodata);
    const double reciprocal = 1.0 / precision;
    Accumulator stats;
    if (pixels != 0) {
        for (uint32_t row = 0; row < height; row += kStripRows) {
            const uint32_t rows = std::min(kStripRows, height - row);
            CPLErrorReset();
            if (read_rows(*open.band, row, rows, width, strip.data()) != CE_None)
                throw std::runtime_error(detail::with_gdal_reason("Failed to read raster data"));
            const size_t n = static_cast<size_t>(rows) * width;
            const size_t first = static_cast<size_t>(row) * width;
            stats.add_span(strip.data(), n, nodata);
            terrain::detail::quantize_span(strip.data(), n, reciprocal, nodata, grid.values.data() + first,
                                           grid.nodata_mask.data() + first);
        }
    }
    open.dataset.reset();

    stats.store(info);
    if (info.nodata) terrain::inpaint(grid);
    return grid;
}

TerrainRaster read_gdal(const std::string& path) {
    detail::QuietGdalErrors quiet;
    OpenBand open = open_band1(path);
    TerrainRaster raster;
    raster.width = open.width;
    raster.height = open.height;
    raster.data.resize(static_cast<size_t>(open.width) * open.height);
    read_georeferencing(*open.dataset, *open.band, raster.transform, raster.nodata, raster.wkt_projection);
    CPLErrorReset();
    const bool ok = raster.data.empty() ||
                    read_rows(*open.band, 0, open.height, open.width, raster.data.data()) == CE_None;
    const std::string failure = ok ? std::string() : detail::with_gdal_reason("Failed to read raster data");
    open.dataset.reset();
    if (!ok) throw std::runtime_error(failure);
    return raster;
}

}  // namespace ryk::io
