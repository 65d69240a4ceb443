// Raster I/O through GDAL: reading band 1 of any raster GDAL can open, and
// writing single-band GeoTIFFs (64-bit floating point unless asked otherwise).
//
// GDAL errors never reach the terminal: while these functions run, GDAL's
// messages on the calling thread are silenced and failures surface only as
// the exceptions documented below. Every GDAL dataset opened here is closed
// before the call returns or throws (GdalWriter: when it is destroyed).
//
// Thread safety: GDAL's driver registration and block-cache size are
// process-wide; the readers set the cache to 64 MiB on every call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ryk/byte_source.hpp"
#include "ryk/container.hpp"
#include "ryk/terrain.hpp"

/// GDAL's handle of an open dataset, as its C API declares it.
typedef void* GDALDatasetH;

class GDALDataset;  // GDAL stays a private dependency: only the name is needed here.

namespace ryk::io {

/// What read_gdal_quantized learns about a raster. The statistics cover the
/// valid samples: neither the NoData value nor NaN or infinite.
struct RasterInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    GeoTransform transform;
    std::optional<double> nodata;
    std::string wkt_projection;
    double min_val = 0.0;
    double max_val = 0.0;
    double mean = 0.0;
    double stddev = 0.0;  ///< population standard deviation
    uint64_t valid_pixels = 0;
    uint64_t nonfinite_nodata = 0;  ///< NaN or infinite samples made NoData that the NoData value did not declare
    bool floating_point = false;    ///< band 1 holds floating-point samples
    double exact_precision = 0.0;   ///< coarsest step 10^-k (k <= 6) holding every valid sample exactly; 0 if none
};

/// Reads band 1 of the dataset at path in strips of 256 rows, quantizes it at
/// precision (see terrain::quantize_pixels), inpaints it when it has NoData
/// and fills info in place: dimensions, georeferencing (fields the dataset
/// lacks keep the caller's values), NoData value and statistics. NaN and
/// infinite samples are NoData; when the band declares no NoData value and
/// such samples occur, info.nodata becomes NaN (the value a file records).
/// The floating-point raster is never held whole. Sets GDAL's block cache to
/// 64 MiB. Throws std::runtime_error: "Failed to open GDAL dataset: " + path,
/// "No raster band found in dataset: " + path, "Failed to read raster data"
/// (both failures of GDAL followed by ": " and GDAL's own reason when it gives
/// one, e.g. "Failed to open GDAL dataset: a.tif: No such file or directory"),
/// or a size message when width * height >= 2^32 (checked before
/// allocating); std::invalid_argument when a valid sample does not fit in
/// int32 at this precision (thrown after the whole band was read, so that
/// the message names a precision that fits).
terrain::IntGrid read_gdal_quantized(const std::string& path, double precision, RasterInfo& info);

/// Band 1 of a raster read by rows and quantized as it goes, for a caller
/// that holds only some rows at a time (read_gdal_quantized reads through
/// one). Rows may be read in any order but each once, for the statistics.
/// Not copyable; one thread at a time. GDAL's messages are silenced during
/// every call; the dataset stays open until finish() or destruction.
class QuantizingReader {
public:
    /// Opens band 1 of path: info() then has the dimensions, georeferencing
    /// (fields the dataset lacks keep `base`'s values), declared NoData value
    /// and floating_point. Throws read_gdal_quantized's opening errors.
    QuantizingReader(const std::string& path, double precision, RasterInfo base = {});
    /// Reads band 1 of a dataset the caller opened (GDAL's C handle), which
    /// must stay open while this reader lives; finish() and the destructor
    /// leave it open. GDAL's settings (its block cache) stay as the caller
    /// has them. Throws "No raster band found in dataset: " + its description.
    QuantizingReader(GDALDatasetH dataset, double precision, RasterInfo base = {});
    ~QuantizingReader();
    QuantizingReader(const QuantizingReader&) = delete;
    QuantizingReader& operator=(const QuantizingReader&) = delete;

    const RasterInfo& info() const noexcept;

    /// Quantizes rows [row, row + count) into values and mask (count x width
    /// each), as read_gdal_quantized does; no inpainting. A sample that does
    /// not fit is clamped here and reported by finish(). Throws
    /// "Failed to read raster data" and std::invalid_argument for rows
    /// outside the raster.
    void read(uint32_t row, uint32_t count, int32_t* values, uint8_t* mask);

    /// A valid sample read so far does not fit in int32 (finish() will throw).
    bool out_of_range() const noexcept;

    /// NaN or infinite samples made NoData (beyond the declared value) so far.
    uint64_t nonfinite_so_far() const noexcept;

    /// Closes the dataset and completes info(): statistics of the rows read,
    /// nonfinite_nodata, exact_precision, and NoData NaN when NaN or infinite
    /// samples occurred without a declared NoData value. Throws the
    /// std::invalid_argument of a sample that did not fit, naming the first.
    const RasterInfo& finish();

private:
    void start(double precision, RasterInfo base);

    struct State;
    std::unique_ptr<State> state_;
};

/// Reads band 1 of the dataset at path in strips of up to 256 rows through
/// one buffer, handing each to visit(first row, row count, samples row-major
/// of the band's width). Fills info's dimensions, georeferencing, NoData value
/// and floating_point, before the first strip; no statistics. Same failures
/// as read_gdal_quantized (but no quantization).
void read_gdal_strips(const std::string& path, RasterInfo& info,
                      const std::function<void(uint32_t, uint32_t, const double*)>& visit);

/// Reads band 1 whole, unquantized. Same failures as read_gdal_quantized.
TerrainRaster read_gdal(const std::string& path);

/// The GDAL path of `path_or_url`: "http://…" and "https://…" become
/// "/vsicurl/http…", "s3://b/k" "/vsis3/b/k", "gs://b/k" "/vsigs/b/k",
/// "az://c/k" "/vsiaz/c/k"; anything else (a local path, a "/vsi…" path) is
/// returned as it is.
std::string gdal_path(std::string const& path_or_url);

/// The bytes of a file: a local path through positional reads, a URL (see
/// gdal_path) or a "/vsi…" path through GDAL's virtual file systems, with
/// GDAL's own configuration and credentials (AWS_*, GDAL_HTTP_*, retries by
/// GDAL_HTTP_MAX_RETRY). A remote source sends several ranges in one call
/// (VSIFReadMultiRangeL) and reads under one lock. Throws std::runtime_error
/// "Failed to open file for reading: " + path_or_url (with GDAL's reason, such
/// as an HTTP status, where it gives one).
std::shared_ptr<const ByteSource> open_source(std::string const& path_or_url);

/// A container reader over open_source(path_or_url); see container::RykReader.
std::unique_ptr<container::RykReader> open_reader(std::string const& path_or_url);

/// Closes a GDAL dataset; the deleter of GdalWriter's handle.
struct GdalDatasetCloser {
    void operator()(GDALDataset* dataset) const noexcept;
};

/// A single-band GeoTIFF (tiled, DEFLATE; Float64 with the floating-point
/// predictor unless another sample type is given) written in strips of rows. The file is complete once the writer is
/// destroyed, which also happens when the caller leaves by an exception.
/// Move-only; used by one thread at a time.
class GdalWriter {
public:
    /// Creates the file with the exact geotransform, the projection when wkt is
    /// not empty and the NoData value when given. Throws std::runtime_error
    /// "GDAL: GTiff driver not found" or
    /// "GDAL: Failed to create output file: " + path; no dataset stays open.
    GdalWriter(const std::string& path, uint32_t width, uint32_t height, const GeoTransform& transform,
               const std::string& wkt_projection, std::optional<double> nodata,
               terrain::SampleType type = terrain::SampleType::float64);

    /// Writes row_count rows of width doubles from data (row-major) at raster
    /// row row_start, converted by GDAL to the file's type. Throws
    /// std::runtime_error "GDAL: Failed to write raster data" when GDAL
    /// rejects the write (e.g. rows outside the raster); the dataset stays open.
    void write_rows(uint32_t row_start, const double* data, uint32_t row_count, uint32_t width);
    /// The same for rows of samples of `type` (terrain::dequantize_rows_as).
    void write_rows(uint32_t row_start, const void* data, terrain::SampleType type, uint32_t row_count,
                    uint32_t width);

    /// Closes the dataset, writing the tiles GDAL still holds. Throws
    /// std::runtime_error "GDAL: Failed to write raster data" when that fails
    /// (a full disk), so a damaged GeoTIFF is never reported as written. The
    /// destructor closes an unclosed writer without reporting.
    void close();

private:
    std::unique_ptr<GDALDataset, GdalDatasetCloser> dataset_;
};

/// Writes a whole view as a GeoTIFF created like GdalWriter's. Throws the
/// writer's messages (the dataset is closed before the throw), and
/// std::invalid_argument when view.data is null for a non-empty view.
void write_gdal(const std::string& path, const TerrainView& view);

}  // namespace ryk::io
