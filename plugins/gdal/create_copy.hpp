// Writing: CreateCopy codes band 1 of any GDAL dataset into a .ryk file,
// byte for byte what `ryk encode` makes of the same source and options.
#pragma once

#include <gdal_priv.h>

namespace ryk::gdal_plugin {

/// GDAL's CreateCopy entry point (`gdal_translate -of RYK`). Reads band 1 as
/// Float64 with its geotransform, projection and NoData value, codes it with
/// the creation options, writes the file and opens it. Reports progress,
/// stops when the callback cancels (no output is left), and returns null with
/// a CPLError on any failure.
GDALDataset* create_copy(const char* filename, GDALDataset* source, int strict, char** options,
                         GDALProgressFunc progress, void* progress_data);

}  // namespace ryk::gdal_plugin
