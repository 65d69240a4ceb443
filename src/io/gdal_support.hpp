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

}  // namespace ryk::io::detail
