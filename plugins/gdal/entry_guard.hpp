// The wall between the library and GDAL. Every function GDAL calls into the
// plug-in runs its body through `guarded`: whatever the library throws
// becomes a CPLError carrying the library's own message, and GDAL gets the
// entry point's failure value. No C++ exception ever unwinds into GDAL.
#pragma once

#include <cpl_error.h>

#include <exception>
#include <new>
#include <utility>

namespace ryk::gdal_plugin {

/// Reports an exception as GDAL's CE_Failure / CPLE_AppDefined error.
inline void report(std::exception const& e) noexcept { CPLError(CE_Failure, CPLE_AppDefined, "%s", e.what()); }

/// Runs body() and returns its result, or reports the exception it threw and
/// returns `failure`.
template <class R, class Body>
R guarded(R failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (std::bad_alloc const&) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "%s", "RYK: out of memory");
    } catch (std::exception const& e) {
        report(e);
    } catch (...) {
        CPLError(CE_Failure, CPLE_AppDefined, "%s", "RYK: unknown error");
    }
    return failure;
}

}  // namespace ryk::gdal_plugin
