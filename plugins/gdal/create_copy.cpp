#include "create_copy.hpp"

#include <cpl_vsi.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dataset.hpp"
#include "entry_guard.hpp"
#include "options.hpp"
#include "ryk/api.hpp"
#include "compact/compact.hpp"

namespace ryk::gdal_plugin {
namespace {

/// Share of the progress bar for reading the source; coding takes the rest.
constexpr double kReadShare = 0.1;
constexpr int kStripRows = 256;

/// Thrown when GDAL's progress callback asks to stop.
struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("User terminated CreateCopy()") {}
};

/// The georeferencing `ryk encode` takes from a source: what the dataset lacks
/// keeps the default (GDAL's identity transform, no NoData, no projection).
TerrainView describe_source(GDALDataset& source, GDALRasterBand& band) {
    TerrainView view;
    view.width = static_cast<uint32_t>(band.GetXSize());
    view.height = static_cast<uint32_t>(band.GetYSize());
    double gt[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    if (source.GetGeoTransform(gt) == CE_None) view.transform = GeoTransform{gt[0], gt[1], gt[2], gt[3], gt[4], gt[5]};
    int has_nodata = 0;
    const double nodata = band.GetNoDataValue(&has_nodata);
    if (has_nodata) view.nodata = nodata;
    const char* wkt = source.GetProjectionRef();
    if (wkt != nullptr) view.wkt_projection = wkt;
    return view;
}

/// Band 1 as Float64, row-major, in strips of rows that report progress.
std::vector<double> read_band(GDALRasterBand& band, uint32_t width, uint32_t height,
                              GDALProgressFunc progress, void* progress_data) {
    std::vector<double> data(std::size_t{width} * height);
    for (uint32_t row = 0; row < height; row += kStripRows) {
        const uint32_t rows = std::min<uint32_t>(kStripRows, height - row);
        if (band.RasterIO(GF_Read, 0, static_cast<int>(row), static_cast<int>(width), static_cast<int>(rows),
                          data.data() + std::size_t{row} * width, static_cast<int>(width), static_cast<int>(rows),
                          GDT_Float64, 0, 0, nullptr) != CE_None)
            throw std::runtime_error(std::string("Failed to read raster data: ") + CPLGetLastErrorMsg());
        if (!progress(kReadShare * (row + rows) / height, nullptr, progress_data)) throw Cancelled();
    }
    return data;
}

/// The output file, created before the source is read (so an unwritable path
/// fails at once) and removed again unless `commit` wrote it whole.
class OutputFile {
public:
    explicit OutputFile(std::string path) : path_(std::move(path)), file_(VSIFOpenL(path_.c_str(), "wb")) {
        if (file_ == nullptr) throw std::runtime_error("Failed to open file for writing: " + path_);
    }
    ~OutputFile() {
        if (file_ != nullptr) VSIFCloseL(file_);
        if (!committed_) VSIUnlink(path_.c_str());
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    /// Writes the bytes and closes the file. Throws "Failed to write file: " + path.
    void commit(std::vector<uint8_t> const& bytes) {
        const bool written = VSIFWriteL(bytes.data(), 1, bytes.size(), file_) == bytes.size();
        const bool closed = VSIFCloseL(file_) == 0;
        file_ = nullptr;
        if (!written || !closed) throw std::runtime_error("Failed to write file: " + path_);
        committed_ = true;
    }

private:
    std::string path_;
    VSILFILE* file_ = nullptr;
    bool committed_ = false;
};

/// Reports the coding's progress (from `start` to 1) to GDAL's callback;
/// throws Cancelled, which stops the encoder's workers, when it asks to stop.
ryk::ProgressCallback coding_progress(GDALProgressFunc progress, void* progress_data, double start,
                                         bool& cancelled) {
    return [=, &cancelled](uint32_t done, uint32_t total) {
        if (!progress(start + (1.0 - start) * done / total, nullptr, progress_data)) {
            cancelled = true;
            throw Cancelled();
        }
    };
}

/// The source read whole as Float64 and coded in memory, then written:
/// for the specified models, and for outputs in GDAL's virtual file systems.
void encode_in_memory(GDALDataset& source, GDALRasterBand& band, const char* filename, api::EncodeOptions const& encode,
                      GDALProgressFunc progress, void* progress_data, bool& cancelled) {
    TerrainView view = describe_source(source, band);
    OutputFile output(filename);
    const std::vector<double> data = read_band(band, view.width, view.height, progress, progress_data);
    view.data = data.data();
    output.commit(api::encode_array(view, encode, nullptr,
                                    coding_progress(progress, progress_data, kReadShare, cancelled)));
}

}  // namespace

GDALDataset* create_copy(const char* filename, GDALDataset* source, int /*strict*/, char** options,
                         GDALProgressFunc progress, void* progress_data) {
    if (progress == nullptr) progress = GDALDummyProgress;
    bool cancelled = false;
    GDALDataset* result = guarded<GDALDataset*>(nullptr, [&]() -> GDALDataset* {
        const api::EncodeOptions encode = parse_creation_options(options);
        api::validate_precision(encode.pipeline_id, encode.precision);  // before the source is read
        if (source->GetRasterCount() < 1)
            throw std::runtime_error(std::string("No raster band found in dataset: ") + source->GetDescription());
        if (source->GetRasterCount() > 1)
            CPLError(CE_Warning, CPLE_NotSupported, "RYK keeps band 1 only: the other %d bands are not copied",
                     source->GetRasterCount() - 1);
        GDALRasterBand& band = *source->GetRasterBand(1);
        if (uint64_t(band.GetXSize()) * uint64_t(band.GetYSize()) >= (uint64_t{1} << 32))
            throw std::runtime_error("RYK: a raster of " + std::to_string(band.GetXSize()) + " x " +
                                     std::to_string(band.GetYSize()) + " pixels holds 2^32 pixels or more");

        // Compact files stream from the source a stripe of 512 rows at a time
        // (memory of two stripes, not the raster), straight into a file of the
        // file system; GDAL's virtual files get the bytes coded in memory.
        try {
            if (encode.context_model == compact::kContextModel && !STARTS_WITH_CI(filename, "/vsi"))
                api::encode_dataset(GDALDataset::ToHandle(source), filename, encode,
                                    coding_progress(progress, progress_data, 0.0, cancelled));
            else
                encode_in_memory(*source, band, filename, encode, progress, progress_data, cancelled);
        } catch (Cancelled const&) {
            cancelled = true;
        } catch (std::exception const&) {
            if (!cancelled) throw;  // a cancel from a worker arrives as the encoder's std::runtime_error
        }
        if (cancelled) {
            CPLError(CE_Failure, CPLE_UserInterrupt, "User terminated CreateCopy()");
            return nullptr;
        }
        progress(1.0, nullptr, progress_data);

        GDALOpenInfo info(filename, GA_ReadOnly);
        return RykDataset::Open(&info);
    });
    return result;
}

}  // namespace ryk::gdal_plugin
