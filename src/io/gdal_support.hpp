// Scoped helpers around GDAL: silenced error reporting and owned datasets.
#pragma once

#include <cpl_error.h>
#include <gdal_priv.h>

#include <memory>

#include "ryk/io.hpp"

namespace ryk::io::detail {

/// While alive, GDAL errors raised on this thread are recorded but not
/// printed: the library prints nothing and reports failures as exceptions.
/// GDAL's handler stack is per thread, so concurrent calls do not interfere.
class QuietGdalErrors {
public:
    QuietGdalErrors() noexcept { CPLPushErrorHandler(CPLQuietErrorHandler); }
    ~QuietGdalErrors() { CPLPopErrorHandler(); }
    QuietGdalErrors(const QuietGdalErrors&) = delete;
    QuietGdalErrors& operator=(const QuietGdalErrors&) = delete;
};

using DatasetPtr = std::unique_ptr<GDALDataset, GdalDatasetCloser>;

/// GDAL's process-wide block cache limit, set by the reader and the writer:
/// without it GDAL may cache a large share of the machine's memory (5 % by
/// default), and a GeoTIFF being written would keep its tiles there.
inline constexpr int kBlockCacheBytes = 64 * 1024 * 1024;

}  // namespace ryk::io::detail
