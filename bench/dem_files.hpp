// The DEMs a bench or trainer runs on: the .tif files of the folder given on
// the command line, else of $RYK_DEM_DIR, else of ../shared/data/dem beside
// the source tree, sorted by name. A folder that cannot be listed (or an
// option taken for one) is a std::runtime_error naming it.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace ryk::bench {

inline std::vector<std::filesystem::path> dem_files(const char* dir_argument) {
    const std::filesystem::path dir = dir_argument != nullptr ? dir_argument
                                      : std::getenv("RYK_DEM_DIR") ? std::getenv("RYK_DEM_DIR")
                                                                   : std::filesystem::path(RYK_SOURCE_DIR) / ".." / "shared" / "data" / "dem";
    std::error_code error;
    std::filesystem::directory_iterator entries(dir, error);
    if (error) throw std::runtime_error("cannot list the DEM folder " + dir.string() + ": " + error.message());
    std::vector<std::filesystem::path> files;
    for (auto const& e : entries)
        if (e.path().extension() == ".tif") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace ryk::bench
