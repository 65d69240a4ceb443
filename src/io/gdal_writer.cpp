// Writing single-band GeoTIFFs (Float64 unless asked otherwise) through GDAL's GTiff driver.
#include <cpl_string.h>
#include <gdal.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <stdexcept>

#include "io/gdal_support.hpp"
#include "ryk/io.hpp"

namespace ryk::io {
namespace {

constexpr uint32_t kWriteStripRows = 256;

// Lets a unique_ptr own a GDAL string list, which must be released with CSLDestroy rather than
// delete.
struct OptionListDeleter {
    void operator()(char** list) const noexcept { CSLDestroy(list); }
};

// Serves both as the band type of a new file and as the type of the buffer handed to RasterIO. The
// return after the switch covers a value outside the enumerators.
GDALDataType gdal_type(terrain::SampleType type) noexcept {
    switch (type) {
        case terrain::SampleType::int16: return GDT_Int16;
        case terrain::SampleType::uint16: return GDT_UInt16;
        case terrain::SampleType::int32: return GDT_Int32;
        case terrain::SampleType::float32: return GDT_Float32;
        case terrain::SampleType::float64: return GDT_Float64;
    }
    return GDT_Float64;
}

bool is_integer(terrain::SampleType type) noexcept {
    return type != terrain::SampleType::float32 && type != terrain::SampleType::float64;
}

/// Creates the GeoTIFF: tiled, DEFLATE with the floating-point predictor
/// (horizontal differencing for integer types), exact geotransform,
/// projection only when given, NoData only when given.
detail::DatasetPtr create_geotiff(const std::string& path, uint32_t width, uint32_t height,
                                  const GeoTransform& transform, const std::string& wkt,
                                  std::optional<double> nodata,
                                  terrain::SampleType type = terrain::SampleType::float64) {
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (driver == nullptr) throw std::runtime_error("GDAL: GTiff driver not found");
    // GDAL takes dimensions as int, so larger values are refused before the casts below could
    // change them.
    if (width > INT_MAX || height > INT_MAX)
        throw std::runtime_error("GDAL: Failed to create output file: " + path);

    std::unique_ptr<char*, OptionListDeleter> options;
    // The list stays a raw pointer while it grows, because CSLSetNameValue may return a different
    // address each time; ownership passes to options only once the last entry is in.
    char** list = nullptr;
    list = CSLSetNameValue(list, "COMPRESS", "DEFLATE");
    list = CSLSetNameValue(list, "PREDICTOR", is_integer(type) ? "2" : "3");
    list = CSLSetNameValue(list, "TILED", "YES");
    // Classic TIFF offsets end at 4 GiB; a streamed decode of a large mosaic
    // passes that. Small outputs stay classic TIFF, byte for byte as before.
    list = CSLSetNameValue(list, "BIGTIFF", "IF_SAFER");
    options.reset(list);
    detail::DatasetPtr dataset(driver->Create(path.c_str(), static_cast<int>(width), static_cast<int>(height), 1,
                                              gdal_type(type), options.get()));
    options.reset();
    if (!dataset) throw std::runtime_error("GDAL: Failed to create output file: " + path);

    // GDAL's order puts both x terms before the rotation of x, then does the same for y, with x =
    // gt[0] + column * gt[1] + row * gt[2]. With origin 100, pixel width 2 and no rotation, column
    // 3 starts at x = 106.
    double gt[6] = {transform.origin_x,   transform.pixel_width, transform.rotation_x,
                    transform.origin_y,   transform.rotation_y,  transform.pixel_height};
    (void)dataset->SetGeoTransform(gt);
    if (!wkt.empty()) (void)dataset->SetProjection(wkt.c_str());
    GDALRasterBand* band = dataset->GetRasterBand(1);
    if (nodata && band != nullptr) (void)band->SetNoDataValue(*nodata);
    return dataset;
}

// Writes full-width rows starting at row_start and reports failure as false, leaving the exception
// to the caller. Here type describes the memory behind data; GDAL converts when the band stores
// another type.
bool write_strip(GDALDataset& dataset, uint32_t row_start, const void* data, uint32_t row_count, uint32_t width,
                 terrain::SampleType type = terrain::SampleType::float64) {
    if (row_start > INT_MAX || row_count > INT_MAX || width > INT_MAX) return false;
    GDALRasterBand* band = dataset.GetRasterBand(1);
    if (band == nullptr) return false;
    // RasterIO takes a non-const buffer because it serves both directions; with GF_Write it only
    // reads from it. The two zero spacings mean tightly packed samples and rows.
    return band->RasterIO(GF_Write, 0, static_cast<int>(row_start), static_cast<int>(width),
                          static_cast<int>(row_count), const_cast<void*>(data), static_cast<int>(width),
                          static_cast<int>(row_count), gdal_type(type), 0, 0, nullptr) == CE_None;
}

}  // namespace

// Closing flushes what GDAL still caches, so write errors can first appear here. This noexcept
// deleter cannot report them; callers that need to know inspect GDAL's last error after the reset.
void GdalDatasetCloser::operator()(GDALDataset* dataset) const noexcept {
    if (dataset == nullptr) return;
    detail::QuietGdalErrors quiet;
    GDALClose(GDALDataset::ToHandle(dataset));
}

// The file is created right away, so a bad path or size throws from here and not from the first
// write. The block cache limit set here holds for the whole process.
GdalWriter::GdalWriter(const std::string& path, uint32_t width, uint32_t height, const GeoTransform& transform,
                       const std::string& wkt_projection, std::optional<double> nodata,
                       terrain::SampleType type) {
    detail::QuietGdalErrors quiet;
    GDALSetCacheMax(detail::kBlockCacheBytes);
    dataset_ = create_geotiff(path, width, height, transform, wkt_projection, nodata, type);
}

void GdalWriter::write_rows(uint32_t row_start, const double* data, uint32_t row_count, uint32_t width) {
    write_rows(row_start, static_cast<const void*>(data), terrain::SampleType::float64, row_count, width);
}

// An empty request returns before the null check, so null data is accepted when there are no rows
// or columns. After close() the dataset is gone, and a non-empty write throws.
void GdalWriter::write_rows(uint32_t row_start, const void* data, terrain::SampleType type, uint32_t row_count,
                            uint32_t width) {
    if (row_count == 0 || width == 0) return;
    if (data == nullptr) throw std::invalid_argument("GdalWriter::write_rows: data is null");
    detail::QuietGdalErrors quiet;
    if (!dataset_ || !write_strip(*dataset_, row_start, data, row_count, width, type))
        throw std::runtime_error("GDAL: Failed to write raster data");
}

// Calling this again does nothing. The order matters: clear the old error state, close, then look
// at what closing recorded. The dataset is already released when this throws, so a retry cannot
// close it twice.
void GdalWriter::close() {
    if (!dataset_) return;
    detail::QuietGdalErrors quiet;
    CPLErrorReset();
    dataset_.reset();
    // Warnings do not count as a failed write; only CE_Failure and CE_Fatal do.
    if (CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal)
        throw std::runtime_error("GDAL: Failed to write raster data");
}

void write_gdal(const std::string& path, const TerrainView& view) {
    // Widening before the multiplication matters: 70000 x 70000 is 4.9 billion, more than 32 bits
    // hold.
    const size_t pixels = static_cast<size_t>(view.width) * view.height;
    if (pixels != 0 && view.data == nullptr) throw std::invalid_argument("write_gdal: view has no data");
    detail::QuietGdalErrors quiet;
    GDALSetCacheMax(detail::kBlockCacheBytes);
    detail::DatasetPtr dataset =
        create_geotiff(path, view.width, view.height, view.transform, view.wkt_projection, view.nodata);
    if (pixels != 0) {
        // The height passed the INT_MAX check in create_geotiff, so adding 256 to row cannot wrap
        // around.
        for (uint32_t row = 0; row < view.height; row += kWriteStripRows) {
            // The last strip may be shorter: 600 rows are written as 256, 256 and 88.
            const uint32_t rows = std::min(kWriteStripRows, view.height - row);
            if (!write_strip(*dataset, row, view.data + static_cast<size_t>(row) * view.width, rows, view.width)) {
                dataset.reset();
                throw std::runtime_error("GDAL: Failed to write raster data");
            }
        }
    }
    // Compressed tiles still in GDAL's cache are written when the dataset
    // closes; a failure there (a full disk) must not pass silently.
    CPLErrorReset();
    dataset.reset();
    if (CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal)
        throw std::runtime_error("GDAL: Failed to write raster data");
}

}  // namespace ryk::io
