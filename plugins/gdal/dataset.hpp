// A .ryk file opened read-only as a GDAL dataset of one band.
//
// The dataset keeps one container reader open for its lifetime; the band
// decodes through it (the reader's block reads are thread-safe). Georeferencing
// comes from the header; PAM (.aux.xml) comes from GDAL. The overview levels a
// file holds are datasets of the same kind over the same reader's source;
// a file without them has GDAL's external overviews (.ovr, `gdaladdo -ro`).
#pragma once

#include <gdal_pam.h>
#include <ogr_spatialref.h>

#include <memory>
#include <optional>
#include <vector>

#include "read_ahead.hpp"
#include "ryk/container.hpp"

namespace ryk::gdal_plugin {

class RykDataset final : public GDALPamDataset {
public:
    /// True when the file starts with the magic "RYK\0".
    static int Identify(GDALOpenInfo* info);
    /// GDAL's open entry point: null (with a CPLError) on any failure.
    static GDALDataset* Open(GDALOpenInfo* info);

    CPLErr GetGeoTransform(double* transform) override;
    const OGRSpatialReference* GetSpatialRef() const override;

    container::RykReader& reader() { return *reader_; }
    container::RykHeader const& header() const { return reader_->header; }
    std::optional<double> nodata() const;
    /// Workers for reads spanning several blocks (0 = one per hardware thread).
    unsigned threads() const { return threads_; }
    /// The runs of blocks decoding ahead of the reads that will ask for them.
    ReadAhead& read_ahead() { return read_ahead_; }
    /// The overview levels the file holds, finest first.
    int overview_count() const { return static_cast<int>(overviews_.size()); }
    RykDataset* overview(int level) { return overviews_[static_cast<std::size_t>(level)].get(); }

private:
    RykDataset(std::shared_ptr<container::RykReader> reader, unsigned threads);
    static std::unique_ptr<container::RykReader> open_reader(GDALOpenInfo const& info);
    void describe();

    std::shared_ptr<container::RykReader> reader_;
    std::vector<std::unique_ptr<RykDataset>> overviews_;
    OGRSpatialReference srs_;
    bool has_srs_ = false;
    unsigned threads_ = 0;
    ReadAhead read_ahead_;  ///< after reader_: stopped before the reader closes
};

}  // namespace ryk::gdal_plugin
