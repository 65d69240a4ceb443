// `ryk gdal-plugin-dir`: where the GDAL driver plug-in gdal_RYK.so is, for
// GDAL_DRIVER_PATH. Looked for, in this order: the installed layout beside
// this program (<prefix>/bin/ryk and <prefix>/lib/gdalplugins, also in a
// Python environment that pip installed into), the build tree this program
// was built in, and the configured installation prefix.
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "commands.hpp"

namespace ryk::cli {

int run_gdal_plugin_dir() {
    namespace fs = std::filesystem;
    std::vector<fs::path> candidates;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) candidates.push_back(self.parent_path().parent_path() / "lib" / "gdalplugins");
#ifdef RYK_GDAL_PLUGIN_BUILD_DIR
    candidates.emplace_back(RYK_GDAL_PLUGIN_BUILD_DIR);
#endif
#ifdef RYK_GDAL_PLUGIN_INSTALL_DIR
    candidates.emplace_back(RYK_GDAL_PLUGIN_INSTALL_DIR);
#endif
    std::string looked;
    for (fs::path const& dir : candidates) {
        if (fs::is_regular_file(dir / "gdal_RYK.so", ec)) {
            std::printf("%s\n", fs::weakly_canonical(dir, ec).c_str());
            return 0;
        }
        looked += (looked.empty() ? "" : ", ") + dir.string();
    }
    throw std::runtime_error("the GDAL plug-in gdal_RYK.so was not found (looked in " +
                             (looked.empty() ? std::string("no directory") : looked) + ")");
}

}  // namespace ryk::cli
