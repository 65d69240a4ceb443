// The DEMs a bench or trainer runs on: the .tif files of the folder given on
// the command line, else of $RYK_DEM_DIR, else of ../shared/data/dem beside
// the source tree, sorted by name.
#pragma once

#include <algorithm>
#include <cstdio>
#include <exception>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace ryk::bench {

/// The DEMs of the folder `dir_argument` (null: the default). A folder that
/// cannot be listed is a std::runtime_error naming it.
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

/// The DEMs of a tool's command line, whose options are already taken off:
/// at most one argument, the folder. Prints `usage` or the folder's error to
/// stderr and gives the exit code (2 or 1) in `status` when there are none to
/// run on.
inline std::vector<std::filesystem::path> dem_files_of(int argc, char** argv, const char* tool, const char* usage,
                                                       int& status) {
    status = 0;
    if (argc > 2 || (argc > 1 && argv[1][0] == '-')) {
        std::fprintf(stderr, "usage: %s %s\n", tool, usage);
        status = 2;
        return {};
    }
    try {
        return dem_files(argc > 1 ? argv[1] : nullptr);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "%s: %s\n", tool, e.what());
        status = 1;
        return {};
    }
}

}  // namespace ryk::bench
