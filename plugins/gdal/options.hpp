// The driver's open and creation options: their declarations (the XML lists
// GDAL shows in `gdalinfo --format RYK` and checks option names against) and
// their parsing.
#pragma once

#include <cpl_port.h>

#include "ryk/api.hpp"

namespace ryk::gdal_plugin {

/// The open options: DATA_TYPE and NUM_THREADS.
extern const char* const kOpenOptionList;
/// The creation options of CreateCopy: PRECISION, PIPELINE, CONTEXT, QUADTREE
/// and NUM_THREADS, the options of `ryk encode`.
extern const char* const kCreationOptionList;

/// Worker threads from a NUM_THREADS value: a positive number or ALL_CPUS
/// (returned as 0, the library's "one per hardware thread"). Without a value,
/// GDAL's GDAL_NUM_THREADS configuration option, else ALL_CPUS. Throws
/// std::invalid_argument "NUM_THREADS must be a positive integer or ALL_CPUS".
unsigned parse_num_threads(const char* value);

/// Whether the open options ask for the smallest exact data type (DATA_TYPE=AUTO
/// rather than the default FLOAT64). Throws std::invalid_argument
/// "DATA_TYPE must be FLOAT64 or AUTO".
bool wants_auto_data_type(CSLConstList open_options);

/// The encode options the creation options ask for; what is not given keeps
/// `ryk encode`'s default. Throws std::invalid_argument naming the bad option
/// (the precision itself is checked by the library).
api::EncodeOptions parse_creation_options(CSLConstList options);

}  // namespace ryk::gdal_plugin
