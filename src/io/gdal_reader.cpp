// Reading band 1 of a GDAL raster: whole, or quantized strip by strip.
#include <cpl_conv.h>
#include <gdal.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <limits>
#include <optional>
#include <utility>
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
    detail::DatasetPtr owned;          ///< the dataset when this reader opened it
    GDALDataset* dataset = nullptr;    ///< owned, or the caller's
    GDALRasterBand* band = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;

    void close() {
        owned.reset();
        dataset = nullptr;
        band = nullptr;
    }
};

/// Takes band 1 of an open dataset (`name` for messages); checks that it can
/// become a grid.
void take_band1(OpenBand& open, const std::string& name) {
    open.band = open.dataset->GetRasterBand(1);
    if (open.band == nullptr) throw std::runtime_error("No raster band found in dataset: " + name);
    const int x = open.band->GetXSize();
    const int y = open.band->GetYSize();
    const auto width = static_cast<uint64_t>(std::max(x, 0));
    const auto height = static_cast<uint64_t>(std::max(y, 0));
    terrain::detail::require_grid_size(width, height, ": " + name);
    open.width = static_cast<uint32_t>(width);
    open.height = static_cast<uint32_t>(height);
}

/// Opens path read-only and takes band 1.
OpenBand open_band1(const std::string& path) {
    GDALAllRegister();
    OpenBand open;
    CPLErrorReset();
    open.owned.reset(GDALDataset::FromHandle(GDALOpen(path.c_str(), GA_ReadOnly)));
    if (!open.owned) throw std::runtime_error(detail::with_gdal_reason("Failed to open GDAL dataset: " + path, path));
    open.dataset = open.owned.get();
    take_band1(open, path);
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

/// The coarsest decimal step 10^-k (k = 0..6) on which every valid sample
/// lies, judged in the source's own type: a Float32 sample of 254.97 is on the
/// 0.01 grid when round(v * 100) / 100 rounds to the same float.
class DecimalGrid {
public:
    explicit DecimalGrid(GDALDataType type) noexcept
        : float32_(type == GDT_Float32), floating_(GDALDataTypeIsFloating(type) != 0) {}

    void add(double v) noexcept {
        if (!floating_) return;  // integers lie on the unit grid
        while (digits_ <= kMaxDigits && !on_grid(v, digits_)) ++digits_;
    }
    /// 10^-k, or 0 when the samples lie on no grid down to 10^-6. A step
    /// within 16 units in the last place of the largest magnitude says
    /// nothing: every float near 8 lies on the 10^-6 grid in float32.
    double step(double max_abs) const noexcept {
        if (digits_ > kMaxDigits) return 0.0;
        const double ulp = std::ldexp(1.0, std::ilogb(std::max(max_abs, 1.0)) - (float32_ ? 23 : 52));
        return kSteps[digits_] >= 16.0 * ulp ? kSteps[digits_] : 0.0;
    }

private:
    static constexpr int kMaxDigits = 6;
    static constexpr double kScales[kMaxDigits + 1] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    static constexpr double kSteps[kMaxDigits + 1] = {1, 0.1, 0.01, 0.001, 0.0001, 0.00001, 0.000001};

    bool on_grid(double v, int digits) const noexcept {
        const double rebuilt = std::round(v * kScales[digits]) / kScales[digits];
        return float32_ ? static_cast<float>(rebuilt) == static_cast<float>(v) : rebuilt == v;
    }

    bool float32_;
    bool floating_;
    int digits_ = 0;
};

/// Running statistics of the valid samples (neither NoData nor NaN or
/// infinite), in reading order.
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
        if (v < minimum) minimum = v;
        if (v > maximum) maximum = v;
    }

    void add_span(const double* v, size_t n, const terrain::detail::NodataTest& nodata, DecimalGrid& grid) noexcept {
        for (size_t i = 0; i < n; ++i)
            if (!nodata(v[i])) {
                add(v[i]);
                grid.add(v[i]);
            }
    }

    double max_abs() const noexcept { return count == 0 ? 0.0 : std::max(std::fabs(minimum), std::fabs(maximum)); }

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

/// Hands band 1 of an open raster to visit(first row, rows, samples) in
/// strips of up to 256 rows through one reused buffer.
template <typename Visit>
void for_each_strip(OpenBand& open, Visit&& visit) {
    const uint32_t width = open.width, height = open.height;
    if (width == 0 || height == 0) return;
    std::vector<double> strip(static_cast<size_t>(width) * std::min(height, kStripRows));
    for (uint32_t row = 0; row < height; row += kStripRows) {
        const uint32_t rows = std::min(kStripRows, height - row);
        CPLErrorReset();
        if (read_rows(*open.band, row, rows, width, strip.data()) != CE_None)
            throw std::runtime_error(detail::with_gdal_reason("Failed to read raster data"));
        visit(row, rows, static_cast<const double*>(strip.data()));
    }
}

}  // namespace

struct QuantizingReader::State {
    OpenBand open;
    RasterInfo info;
    double precision;
    double reciprocal;
    terrain::detail::NodataTest nodata{std::nullopt};
    Accumulator stats;
    DecimalGrid decimals{GDT_Float64};
    uint64_t nonfinite = 0;
    std::optional<std::pair<uint64_t, double>> out_of_range;  // first offending pixel and its value
    std::vector<double> samples;
};

QuantizingReader::QuantizingReader(const std::string& path, double precision, RasterInfo base)
    : state_(std::make_unique<State>()) {
    detail::QuietGdalErrors quiet;
    state_->open = open_band1(path);
    start(precision, std::move(base));
    GDALSetCacheMax(detail::kBlockCacheBytes);
}

QuantizingReader::QuantizingReader(GDALDatasetH dataset, double precision, RasterInfo base)
    : state_(std::make_unique<State>()) {
    detail::QuietGdalErrors quiet;
    if (dataset == nullptr) throw std::invalid_argument("QuantizingReader: no dataset");
    state_->open.dataset = GDALDataset::FromHandle(dataset);
    take_band1(state_->open, state_->open.dataset->GetDescription());
    start(precision, std::move(base));
}

void QuantizingReader::start(double precision, RasterInfo base) {
    State& s = *state_;
    s.info = std::move(base);
    s.info.width = s.open.width;
    s.info.height = s.open.height;
    read_georeferencing(*s.open.dataset, *s.open.band, s.info.transform, s.info.nodata, s.info.wkt_projection);
    const GDALDataType type = s.open.band->GetRasterDataType();
    s.info.floating_point = GDALDataTypeIsFloating(type) != 0;
    s.decimals = DecimalGrid(type);
    s.precision = precision;
    s.reciprocal = 1.0 / precision;
    s.nodata = terrain::detail::NodataTest(s.info.nodata);
}

QuantizingReader::~QuantizingReader() = default;

const RasterInfo& QuantizingReader::info() const noexcept { return state_->info; }

bool QuantizingReader::out_of_range() const noexcept { return state_->out_of_range.has_value(); }

uint64_t QuantizingReader::nonfinite_so_far() const noexcept { return state_->nonfinite; }

void QuantizingReader::read(uint32_t row, uint32_t count, int32_t* values, uint8_t* mask) {
    detail::QuietGdalErrors quiet;
    State& s = *state_;
    const uint32_t width = s.open.width;
    if (uint64_t{row} + count > s.open.height) throw std::invalid_argument("read: rows outside the raster");
    const size_t n = static_cast<size_t>(count) * width;
    if (n == 0) return;
    if (s.samples.size() < n) s.samples.resize(n);
    CPLErrorReset();
    if (read_rows(*s.open.band, row, count, width, s.samples.data()) != CE_None)
        throw std::runtime_error(detail::with_gdal_reason("Failed to read raster data"));
    s.stats.add_span(s.samples.data(), n, s.nodata, s.decimals);
    const auto report = terrain::detail::quantize_span(s.samples.data(), n, s.reciprocal, s.nodata, values, mask);
    s.nonfinite += report.nonfinite_nodata;
    if (report.out_of_range && !s.out_of_range) {
        const size_t i = terrain::detail::first_out_of_range(s.samples.data(), n, s.reciprocal, s.nodata);
        s.out_of_range.emplace(uint64_t{row} * width + i, s.samples[i]);
    }
}

const RasterInfo& QuantizingReader::finish() {
    State& s = *state_;
    s.open.close();
    // Only now, with every sample seen, can the message name a precision that fits them all.
    if (s.out_of_range) {
        const uint64_t width = std::max<uint32_t>(s.open.width, 1);
        terrain::detail::throw_out_of_range(s.out_of_range->second, s.out_of_range->first % width,
                                            s.out_of_range->first / width, s.precision, s.stats.max_abs());
    }
    s.stats.store(s.info);
    s.info.nonfinite_nodata = s.nonfinite;
    s.info.exact_precision = s.decimals.step(s.stats.max_abs());
    // NaN and infinities became NoData: a raster without a NoData value gets NaN as its own.
    if (s.nonfinite != 0 && !s.info.nodata) s.info.nodata = std::numeric_limits<double>::quiet_NaN();
    return s.info;
}

terrain::IntGrid read_gdal_quantized(const std::string& path, double precision, RasterInfo& info) {
    QuantizingReader reader(path, precision, info);
    info = reader.info();  // what is known before any row is read, also when a read fails
    const uint32_t width = reader.info().width;
    const uint32_t height = reader.info().height;

    terrain::IntGrid grid;
    grid.width = width;
    grid.height = height;
    const size_t pixels = static_cast<size_t>(width) * height;
    grid.values.resize(pixels);
    grid.nodata_mask.resize(pixels);
    // Strips through one buffer: the floating-point raster is never held whole.
    for (uint32_t row = 0; row < height && width != 0; row += kStripRows) {
        const uint32_t rows = std::min(kStripRows, height - row);
        const size_t first = static_cast<size_t>(row) * width;
        reader.read(row, rows, grid.values.data() + first, grid.nodata_mask.data() + first);
    }
    info = reader.finish();
    if (info.nodata) terrain::inpaint(grid);
    return grid;
}

void read_gdal_strips(const std::string& path, RasterInfo& info,
                      const std::function<void(uint32_t, uint32_t, const double*)>& visit) {
    detail::QuietGdalErrors quiet;
    OpenBand open = open_band1(path);
    info.width = open.width;
    info.height = open.height;
    read_georeferencing(*open.dataset, *open.band, info.transform, info.nodata, info.wkt_projection);
    info.floating_point = GDALDataTypeIsFloating(open.band->GetRasterDataType()) != 0;
    GDALSetCacheMax(detail::kBlockCacheBytes);
    for_each_strip(open, visit);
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
    open.close();
    if (!ok) throw std::runtime_error(failure);
    return raster;
}

}  // namespace ryk::io
