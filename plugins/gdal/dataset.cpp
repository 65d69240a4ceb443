/*
 * Turns a .ryk file into a read-only GDAL dataset. Open checks the signature and access mode,
 * parses the open options, opens the reader and checks its grid before it builds the dataset, its
 * band and one nested dataset per stored overview level. Metadata, PAM and external overviews are
 * attached last. The georeferencing getters answer from the file's header and fall back to PAM
 * where the header has nothing to offer.
 */
#include "dataset.hpp"

#include <cpl_string.h>
#include <cpl_vsi.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/region_decoder.hpp"
#include "data_type.hpp"
#include "entry_guard.hpp"
#include "options.hpp"
#include "raster_band.hpp"
#include "coding/coding.hpp"
#include "ryk/io.hpp"
#include "ryk/models.hpp"

namespace ryk::gdal_plugin {
namespace {

constexpr std::array<GByte, 4> kMagic{0x52, 0x59, 0x4B, 0x00};

std::string shortest(double value) {
    std::array<char, 32> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
    return std::string(text.data(), end);
}

// GDAL rasters have int sides, and a header only claims its size: the blocks
// of a valid file cover each pixel exactly once, which is checked before any
// read allocates from the claimed size.
void check_grid(container::RykReader const& reader) {
    const container::RykHeader& h = reader.header;
    constexpr uint32_t kMaxSide = std::numeric_limits<int>::max();
    // The constructor casts both sides to int, so a larger value must be stopped here.
    if (h.width == 0 || h.height == 0 || h.width > kMaxSide || h.height > kMaxSide)
        throw std::runtime_error("Corrupt RYK: a grid of " + std::to_string(h.width) + " x " +
                                 std::to_string(h.height) + " pixels is no GDAL raster");
    core::check_index_covers_grid(reader);
}

}  // namespace

int RykDataset::Identify(GDALOpenInfo* info) {
    // The length test comes first so that memcmp stays inside the header bytes GDAL has read.
    return info->nHeaderBytes >= static_cast<int>(kMagic.size()) &&
           std::memcmp(info->pabyHeader, kMagic.data(), kMagic.size()) == 0;
}

GDALDataset* RykDataset::Open(GDALOpenInfo* info) {
    // Null without an error tells GDAL the file belongs to another driver; the failures below do
    // raise one.
    if (!Identify(info)) return nullptr;
    if (info->eAccess == GA_Update) {
        CPLError(CE_Failure, CPLE_NotSupported,
                 "The RYK driver opens .ryk files read-only: update access is not supported (write a new file "
                 "with CreateCopy, e.g. gdal_translate -of RYK)");
        return nullptr;
    }
    return guarded<GDALDataset*>(nullptr, [&]() -> GDALDataset* {
        // Both options are parsed before the file is opened, so a bad value fails without reading
        // it further.
        const unsigned threads = parse_num_threads(CSLFetchNameValue(info->papszOpenOptions, "NUM_THREADS"));
        const bool auto_type = wants_auto_data_type(info->papszOpenOptions);
        std::unique_ptr<container::RykReader> reader = open_reader(*info);
        check_grid(*reader);
        // The constructor is private, which rules out make_unique. Until release() the unique_ptr
        // owns the dataset, so an exception in a later step frees it with its band and overviews.
        std::unique_ptr<RykDataset> dataset(new RykDataset(std::move(reader), threads));
        // With AUTO this may decode the whole file. The overview bands below reuse the result
        // instead of being scanned themselves, so all levels share one type.
        const GDALDataType type = auto_type ? smallest_exact_type(dataset->reader(), threads) : GDT_Float64;
        // SetBand passes ownership of the band to the dataset.
        dataset->SetBand(1, new RykRasterBand(dataset.get(), type));
        for (std::size_t level = 0; level < dataset->reader_->extension.overviews.size(); ++level) {
            std::shared_ptr<container::RykReader> level_reader = dataset->reader_->overview(level);
            // Each level has a header and block index of its own, so it needs the same check
            // before its sides are cast to int.
            check_grid(*level_reader);
            std::unique_ptr<RykDataset> overview(new RykDataset(std::move(level_reader), threads));
            overview->SetBand(1, new RykRasterBand(overview.get(), type));
            dataset->overviews_.push_back(std::move(overview));
        }
        dataset->describe();
        // PAM derives the .aux.xml name from the description, so this must come before TryLoadXML.
        dataset->SetDescription(info->pszFilename);
        dataset->TryLoadXML(info->GetSiblingFiles());
        dataset->oOvManager.Initialize(dataset.get(), info->pszFilename, info->GetSiblingFiles());
        return dataset.release();
    });
}

std::unique_ptr<container::RykReader> RykDataset::open_reader(GDALOpenInfo const& info) {
    // A /vsi... path (HTTP, object storage, archives) is read by ranges: the
    // directory on opening, then the blocks each read meets.
    return io::open_reader(info.pszFilename);
}

// Expects a reader that has passed check_grid; the casts to int rely on it.
RykDataset::RykDataset(std::shared_ptr<container::RykReader> reader, unsigned threads)
    : reader_(std::move(reader)), threads_(threads) {
    nRasterXSize = static_cast<int>(reader_->header.width);
    nRasterYSize = static_cast<int>(reader_->header.height);
    eAccess = GA_ReadOnly;
    // Keeps x as longitude or easting, in step with the geotransform, even where the authority
    // defines latitude first.
    srs_.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    const std::string& wkt = reader_->header.wkt_projection;
    if (!wkt.empty()) {
        // A projection that cannot be parsed costs a warning, not the open: has_srs_ stays false
        // and GetSpatialRef turns to PAM.
        has_srs_ = srs_.importFromWkt(wkt.c_str()) == OGRERR_NONE;
        if (!has_srs_)
            CPLError(CE_Warning, CPLE_AppDefined, "RYK: the file's projection is no WKT GDAL understands: %s",
                     wkt.c_str());
    }
}

// Set without marking PAM dirty: these items describe the file and are never
// written to a .aux.xml.
void RykDataset::describe() {
    const container::RykHeader& h = reader_->header;
    GDALDataset::SetMetadataItem("PRECISION", shortest(h.precision).c_str());
    GDALDataset::SetMetadataItem("PIPELINE", pipeline_name(h.pipeline_id).c_str());
    GDALDataset::SetMetadataItem("CONTEXT_MODEL", context_model_name(h.context_model).c_str());
    GDALDataset::SetMetadataItem("QUADTREE", (h.flags & container::kFlagQuadtreeDisabled) ? "NO" : "YES");
    GDALDataset::SetMetadataItem("BLOCK_COUNT", std::to_string(reader_->entries.size()).c_str());
    GDALDataset::SetMetadataItem("COMPRESSION", "RYK", "IMAGE_STRUCTURE");
}

std::optional<double> RykDataset::nodata() const {
    // The flag decides, not the value, so 0 and NaN both work as NoData values.
    if (reader_->header.flags & container::kFlagHasNodata) return reader_->header.nodata_value;
    return std::nullopt;
}

// A source without georeferencing was encoded with GDAL's default transform;
// it is reported as missing, as the source had it.
CPLErr RykDataset::GetGeoTransform(double* transform) {
    const GeoTransform& t = reader_->header.transform;
    // GDAL's order, in which x = t[0] + column * t[1] + row * t[2]: with an origin of 500000 and a
    // pixel width of 30, column 10 starts at 500300.
    const std::array<double, 6> mine{t.origin_x, t.pixel_width, t.rotation_x, t.origin_y, t.rotation_y,
                                     t.pixel_height};
    constexpr std::array<double, 6> kDefault{0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    // An .aux.xml can still supply a transform here; any other transform in the header takes
    // precedence over PAM.
    if (mine == kDefault) return GDALPamDataset::GetGeoTransform(transform);
    std::copy(mine.begin(), mine.end(), transform);
    return CE_None;
}

const OGRSpatialReference* RykDataset::GetSpatialRef() const {
    return has_srs_ ? &srs_ : GDALPamDataset::GetSpatialRef();
}

}  // namespace ryk::gdal_plugin
