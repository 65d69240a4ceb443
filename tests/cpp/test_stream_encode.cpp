// Compact files stream: encode_file reads the source a stripe
// at a time. The file must equal the in-memory encode of the whole raster,
// also when the stripes are coded apart (encode_stripes) and arrive out of order.
#include <gdal.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/stripe_assembly.hpp"
#include "ryk/api.hpp"
#include "ryk/io.hpp"
#include "test_support.hpp"

namespace {

using ryk::test::ScratchDir;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Source {
    uint32_t width, height;
    std::vector<double> data;
    std::optional<double> nodata;
};

// Smooth terrain with a hole crossing superblock and read-strip borders (rows
// 250..780, columns 500..530) and scattered single holes.
Source holey(uint32_t w, uint32_t h, std::optional<double> nodata, double hole_value) {
    Source s{w, h, std::vector<double>(std::size_t{w} * h), nodata};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            double v = 500.0 + 40.0 * std::sin(x / 37.0) * std::cos(y / 29.0) + 0.05 * x - 0.03 * y;
            const bool hole = (x >= 500 && x < 530 && y >= 250 && y < 780) || (x * 7 + y * 13) % 997 == 0;
            s.data[std::size_t{y} * w + x] = hole ? hole_value : v;
        }
    return s;
}

void write_tiff(const std::filesystem::path& path, Source const& s) {
    ryk::TerrainView view;
    view.data = s.data.data();
    view.width = s.width;
    view.height = s.height;
    view.nodata = s.nodata;
    view.transform = ryk::GeoTransform{1000.0, 2.0, 0.0, 5000.0, 0.0, -2.0};
    ryk::io::write_gdal(path.string(), view);
}

ryk::api::EncodeOptions compact(double precision, uint32_t threads) {
    ryk::api::EncodeOptions o;
    o.precision = precision;
    o.context_model = 2;
    o.num_threads = threads;
    return o;
}

std::vector<uint8_t> in_memory(const std::filesystem::path& source, ryk::api::EncodeOptions const& o) {
    const ryk::TerrainRaster raster = ryk::io::read_gdal(source.string());
    ryk::TerrainView view;
    view.data = raster.data.data();
    view.width = raster.width;
    view.height = raster.height;
    view.nodata = raster.nodata;
    view.transform = raster.transform;
    view.wkt_projection = raster.wkt_projection;
    return ryk::api::encode_array(view, o);
}

struct Case {
    const char* name;
    uint32_t width, height;
    std::optional<double> nodata;
    double hole;
    double precision;
};

class StreamEncode : public ::testing::TestWithParam<Case> {};

TEST_P(StreamEncode, EqualsTheInMemoryEncode) {
    const Case& c = GetParam();
    ScratchDir dir;
    const auto src = dir / "src.tif";
    write_tiff(src, holey(c.width, c.height, c.nodata, c.hole));
    const auto expected = in_memory(src, compact(c.precision, 2));

    for (uint32_t threads : {1u, 3u}) {
        const auto out = dir / "out.ryk";
        const auto result = ryk::api::encode_file(src.string(), out.string(), compact(c.precision, threads));
        EXPECT_EQ(ryk::test::read_bytes(out), expected) << threads << " threads";
        EXPECT_EQ(result.output_bytes, expected.size());
        EXPECT_FALSE(std::filesystem::exists(dir / "out.ryk.ryk-partial"));
    }

    // The same file from stripes coded apart and handed over last stripe first.
    const auto options = compact(c.precision, 1);
    ryk::api::StripeWriter writer(src.string(), (dir / "stripes.ryk").string(), options);
    std::vector<ryk::api::CodedStripe> stripes;
    for (uint32_t b = 0; b < writer.stripe_count(); ++b)
        for (auto& stripe : ryk::api::encode_stripes(src.string(), b, 1, options)) stripes.push_back(std::move(stripe));
    for (auto it = stripes.rbegin(); it != stripes.rend(); ++it) writer.write(std::move(*it));
    writer.finish();
    EXPECT_EQ(ryk::test::read_bytes(dir / "stripes.ryk"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamEncode,
    ::testing::Values(Case{"holes_declared", 700, 1100, -9999.0, -9999.0, 0.01},
                      Case{"nan_nodata", 530, 1030, kNaN, kNaN, 0.5},
                      Case{"nan_without_nodata", 600, 1040, std::nullopt, kNaN, 1.0},
                      Case{"no_holes", 513, 3, std::nullopt, 77.0, 1.0},
                      Case{"one_stripe_exactly", 512, 512, -1.0, -1.0, 0.1}),
    [](const auto& info) { return std::string(info.param.name); });

// A value that does not fit, found in the last stripe, refuses the encode and
// leaves no output: neither the file nor its partial twin.
TEST(StreamEncodeErrors, OutOfRangeLeavesNoOutput) {
    ScratchDir dir;
    Source s = holey(600, 1100, -9999.0, -9999.0);
    s.data[std::size_t{1090} * 600 + 7] = 3.0e9;
    write_tiff(dir / "src.tif", s);
    const auto out = dir / "out.ryk";
    try {
        ryk::api::encode_file((dir / "src.tif").string(), out.string(), compact(1.0, 2));
        FAIL() << "encoded";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Value 3000000000 at pixel (7, 1090) does not fit", 0), 0u) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(dir / "out.ryk.ryk-partial"));
    EXPECT_THROW(ryk::api::encode_stripes((dir / "src.tif").string(), 2, 1, compact(1.0, 1)), std::invalid_argument);
}

// An interrupted assembly never leaves a file under the final name.
TEST(StreamEncodeErrors, UnfinishedWriterLeavesNothing) {
    ScratchDir dir;
    write_tiff(dir / "src.tif", holey(600, 1100, -9999.0, -9999.0));
    const auto options = compact(1.0, 1);
    {
        ryk::api::StripeWriter writer((dir / "src.tif").string(), (dir / "out.ryk").string(), options);
        writer.write(std::move(ryk::api::encode_stripes((dir / "src.tif").string(), 0, 1, options).front()));
        EXPECT_THROW(writer.finish(), std::runtime_error);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out.ryk"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out.ryk.ryk-partial"));
    EXPECT_THROW(ryk::api::encode_stripes((dir / "src.tif").string(), 3, 1, options), std::invalid_argument);
    ryk::api::EncodeOptions simple = options;
    simple.context_model = 0;
    EXPECT_THROW(ryk::api::encode_stripes((dir / "src.tif").string(), 0, 1, simple), std::invalid_argument);
}

// STRIPEONE_CAP_KEEP of a dataset the caller holds open (here a GeoTIFF opened through
// GDAL's C API) streams into the file encode_file writes; a progress callback
// that throws stops the encode and leaves nothing behind. The dataset stays
// open and usable.
TEST(StreamEncodeDataset, EqualsTheFileEncodeAndStopsWhenAsked) {
    ScratchDir dir;
    const auto src = dir / "src.tif";
    write_tiff(src, holey(700, 1100, kNaN, kNaN));
    const auto options = compact(0.5, 2);
    ryk::api::encode_file(src.string(), (dir / "file.ryk").string(), options);

    GDALAllRegister();
    GDALDatasetH dataset = GDALOpen(src.string().c_str(), GA_ReadOnly);
    ASSERT_NE(dataset, nullptr);
    uint32_t calls = 0, last = 0, total = 0;
    const auto result = ryk::api::encode_dataset(dataset, (dir / "dataset.ryk").string(), options,
                                                 [&](uint32_t done, uint32_t of) {
                                                     ++calls;
                                                     last = done;
                                                     total = of;
                                                 });
    EXPECT_EQ(ryk::test::read_bytes(dir / "dataset.ryk"), ryk::test::read_bytes(dir / "file.ryk"));
    EXPECT_EQ(result.output_bytes, std::filesystem::file_size(dir / "file.ryk"));
    EXPECT_EQ(total, 6u);  // 2 x 3 superblocks, each reported once
    EXPECT_EQ(calls, total);
    EXPECT_EQ(last, total);

    const auto stopped = dir / "stopped.ryk";
    EXPECT_THROW(ryk::api::encode_dataset(dataset, stopped.string(), options,
                                          [](uint32_t done, uint32_t) {
                                              if (done >= 2) throw std::runtime_error("stop");
                                          }),
                 std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(stopped));
    EXPECT_FALSE(std::filesystem::exists(dir / "stopped.ryk.ryk-partial"));
    EXPECT_EQ(GDALGetRasterXSize(dataset), 700);  // still open
    GDALClose(dataset);

    EXPECT_THROW(ryk::api::encode_dataset(nullptr, stopped.string(), options), std::invalid_argument);
    // Outputs that cannot be written are refused before any coding, naming the output.
    std::filesystem::create_directory(dir / "a_directory.ryk");
    for (const auto& bad : {dir / "none" / "x.ryk", dir / "a_directory.ryk"}) {
        try {
            ryk::api::encode_file(src.string(), bad.string(), options);
            ADD_FAILURE() << "encoded to " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to open file for writing: " + bad.string());
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "a_directory.ryk.ryk-partial"));
}

}  // namespace
