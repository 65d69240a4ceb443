// Scoped helpers around GDAL: silenced error reporting and owned datasets.
#pragma once

#include <cpl_error.h>
#include <gdal_priv.h>

#include <memory>
#include <string>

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

/// `message`, followed by ": " and GDAL's own reason when GDAL recorded one on
/// this thread since the last CPLErrorReset. A reason that starts with
/// `path` + ": " (as "x.tif: No such file or directory" does) loses that
/// start when the message already ends with the path.
inline std::string with_gdal_reason(std::string message, const std::string& path = {}) {
    std::string reason = CPLGetLastErrorType() != CE_None ? CPLGetLastErrorMsg() : "";
    const std::string repeated = path + ": ";
    if (!path.empty() && message.ends_with(path) && reason.starts_with(repeated))
        reason.erase(0, repeated.size());
    if (!reason.empty()) message += ": " + reason;
    return message;
}

using DatasetPtr = std::unique_ptr<GDALDataset, GdalDatasetCloser>;

/// GDAL's process-wide block cache limit, set by the reader and the writer:
/// without it GDAL may cache a large share of the machine's memory (5 % by
/// default), and a GeoTIFF being written would keep its tiles there.
inline constexpr int kBlockCacheBytes = 64 * 1024 * 1024;

}  // namespace ryk::io::detail
