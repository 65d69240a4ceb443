// Helpers shared by the C++ tests: a scratch directory per test and the
// location of the real terrain in ../shared/data/dem.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ryk/io.hpp"
#include "ryk/terrain.hpp"

namespace ryk::test {

/// Directory holding the real DEMs: $RYK_DEM_DIR, else ../shared/data/dem
/// beside the source tree. May not exist on a user's machine.
inline std::filesystem::path dem_dir() {
    if (const char* env = std::getenv("RYK_DEM_DIR")) return env;
    return std::filesystem::path(RYK_SOURCE_DIR) / ".." / "shared" / "data" / "dem";
}

/// Full path of a real DEM, or an empty path when it is absent.
inline std::filesystem::path dem_path(const std::string& name) {
    auto p = dem_dir() / name;
    return std::filesystem::exists(p) ? p : std::filesystem::path{};
}

#define RYK_REQUIRE_DEM(var, name)                                                   \
    const auto var = ::ryk::test::dem_path(name);                                    \
    if (var.empty()) GTEST_SKIP() << "real terrain " << (name) << " not found in "   \
                                  << ::ryk::test::dem_dir() << " (set RYK_DEM_DIR)"

/// A fresh, empty directory removed with everything in it at destruction.
class ScratchDir {
public:
    ScratchDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "ryk";
        for (char& c : name)
            if (c == '/') c = '_';
        path_ = std::filesystem::temp_directory_path() /
                ("ryk-test-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::filesystem::path operator/(const std::string& file) const { return path_ / file; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// The message of the std::runtime_error (or the given exception type) that
/// f() throws, or "<no exception>".
template <typename E = std::runtime_error, typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception>";
}

/// A GeoTIFF of w x h samples (row-major) with the NoData value when given.
inline void write_tiff(const std::filesystem::path& path, uint32_t w, uint32_t h, const std::vector<double>& data,
                       std::optional<double> nodata) {
    TerrainView view;
    view.data = data.data();
    view.width = w;
    view.height = h;
    view.nodata = nodata;
    io::write_gdal(path.string(), view);
}

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace ryk::test
