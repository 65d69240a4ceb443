// Reading rasters through GDAL (whole and in 256-row strips) and writing
// Float64 GeoTIFFs, on fixtures made here and on the real DEMs.
#include <gtest/gtest.h>

#include <cpl_conv.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ryk/io.hpp"
#include "ryk/terrain.hpp"
#include "test_support.hpp"

namespace {

using ryk::GeoTransform;
using ryk::TerrainRaster;
using ryk::io::RasterInfo;
using ryk::terrain::IntGrid;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Lets unique_ptr close a dataset when it goes out of scope. For a dataset being written, closing
// also flushes it, so a file is complete only once its Dataset is gone. An empty pointer never
// reaches the deleter.
struct Closer {
    void operator()(GDALDataset* ds) const { GDALClose(GDALDataset::ToHandle(ds)); }
};
using Dataset = std::unique_ptr<GDALDataset, Closer>;

// The drivers must be registered before GDALOpen can recognise a format; registering again is
// harmless. A failed open gives an empty pointer, so callers assert on the result before using it.
Dataset open_dataset(const std::filesystem::path& path) {
    GDALAllRegister();
    return Dataset(GDALDataset::FromHandle(GDALOpen(path.c_str(), GA_ReadOnly)));
}

// exportToWkt allocates the string and leaves it to the caller, so it is copied into a std::string
// and then released with CPLFree, GDAL's matching function.
std::string utm33_wkt() {
    OGRSpatialReference srs;
    srs.importFromEPSG(32633);
    char* wkt = nullptr;
    srs.exportToWkt(&wkt);
    std::string out(wkt);
    CPLFree(wkt);
    return out;
}

// Describes a single-band raster. The samples are row by row, width * height of them, and held as
// double whatever the band type is; GDAL converts them on writing. An unset optional or an empty
// WKT leaves that property out of the file.
struct Fixture {
    GDALDataType type = GDT_Float64;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<double> samples;
    std::optional<double> nodata;
    std::optional<GeoTransform> transform;
    std::string wkt;
};

// Writes a fixture as a GeoTIFF through GDAL itself (not through our writer).
void make_tiff(const std::filesystem::path& path, const Fixture& f) {
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    // An ASSERT in a helper returns from the helper only; the calling test carries on with the
    // failure recorded.
    ASSERT_NE(driver, nullptr);
    Dataset ds(driver->Create(path.c_str(), static_cast<int>(f.width), static_cast<int>(f.height), 1, f.type,
                              nullptr));
    ASSERT_TRUE(ds);
    if (f.transform) {
        // GDAL's order: x = gt[0] + col * gt[1] + row * gt[2] and y = gt[3] + col * gt[4] + row *
        // gt[5].
        double gt[6] = {f.transform->origin_x, f.transform->pixel_width,  f.transform->rotation_x,
                        f.transform->origin_y, f.transform->rotation_y, f.transform->pixel_height};
        ds->SetGeoTransform(gt);
    }
    if (!f.wkt.empty()) ds->SetProjection(f.wkt.c_str());
    GDALRasterBand* band = ds->GetRasterBand(1);
    if (f.nodata) band->SetNoDataValue(*f.nodata);
    // RasterIO takes a non-const buffer because it serves both directions; with GF_Write it only
    // reads from it, hence the const_cast. The two zero spacings mean tightly packed samples. The
    // file is flushed when ds is destroyed at the end of this function.
    ASSERT_EQ(band->RasterIO(GF_Write, 0, 0, static_cast<int>(f.width), static_cast<int>(f.height),
                             const_cast<double*>(f.samples.data()), static_cast<int>(f.width),
                             static_cast<int>(f.height), GDT_Float64, 0, 0, nullptr),
              CE_None);
}

// NaN never equals itself, so a NaN NoData value needs isnan, while any other value is matched
// exactly. Without a declared value nothing counts as NoData, not even a NaN.
bool is_nodata(double v, std::optional<double> nodata) {
    if (!nodata) return false;
    return std::isnan(*nodata) ? std::isnan(v) : v == *nodata;
}

// The view points into r.data and copies no samples, so the raster must outlive it; a view of a
// temporary raster would dangle.
ryk::TerrainView view_of(const TerrainRaster& r) {
    ryk::TerrainView view;
    view.data = r.data.data();
    view.width = r.width;
    view.height = r.height;
    view.transform = r.transform;
    view.nodata = r.nodata;
    view.wkt_projection = r.wkt_projection;
    return view;
}

// Compares with exact equality, since the six terms are expected to pass through unchanged, with
// no rounding allowed. Every differing term is reported.
void expect_same_transform(const GeoTransform& a, const GeoTransform& b) {
    EXPECT_EQ(a.origin_x, b.origin_x);
    EXPECT_EQ(a.pixel_width, b.pixel_width);
    EXPECT_EQ(a.rotation_x, b.rotation_x);
    EXPECT_EQ(a.origin_y, b.origin_y);
    EXPECT_EQ(a.rotation_y, b.rotation_y);
    EXPECT_EQ(a.pixel_height, b.pixel_height);
}

// Comparing the vectors with == would fail wherever both hold NaN, so NaN is paired with NaN here
// and everything else is compared exactly. The size check must come first because b is indexed up
// to a.size(). The loop stops at the first difference.
void expect_same_samples(const std::vector<double>& a, const std::vector<double>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i])) {
            ASSERT_TRUE(std::isnan(b[i])) << "pixel " << i;
        } else {
            ASSERT_EQ(a[i], b[i]) << "pixel " << i;
        }
    }
}

// Strip reading must give exactly the grid of quantizing the whole raster, and
// the info must describe it. Statistics are recomputed here in reading order.
void expect_strip_read_matches_whole(const std::filesystem::path& path, double precision) {
    const TerrainRaster whole = ryk::io::read_gdal(path.string());
    const IntGrid expected = ryk::terrain::quantize(view_of(whole), precision);

    RasterInfo info;
    const IntGrid grid = ryk::io::read_gdal_quantized(path.string(), precision, info);
    EXPECT_EQ(grid.width, whole.width);
    EXPECT_EQ(grid.height, whole.height);
    // EXPECT_TRUE on the comparison keeps the failure output to the message instead of printing
    // the grid contents.
    EXPECT_TRUE(grid.values == expected.values) << "quantized values differ from the whole-raster quantization";
    EXPECT_TRUE(grid.nodata_mask == expected.nodata_mask) << "NoData masks differ";

    EXPECT_EQ(info.width, whole.width);
    EXPECT_EQ(info.height, whole.height);
    expect_same_transform(info.transform, whole.transform);
    EXPECT_EQ(info.wkt_projection, whole.wkt_projection);
    // Must be an ASSERT: the next check dereferences both optionals as soon as one has a value.
    ASSERT_EQ(info.nodata.has_value(), whole.nodata.has_value());
    if (info.nodata) {
        // Comparing the optionals is enough for numbers; a NaN on both sides needs the second
        // test.
        EXPECT_TRUE(info.nodata == whole.nodata || (std::isnan(*info.nodata) && std::isnan(*whole.nodata)));
    }

    // lo starts at the largest double and hi at its negative, so the first finite sample replaces
    // both. A NaN fails both comparisons and leaves them alone.
    double sum = 0, sum_sq = 0, lo = std::numeric_limits<double>::max(), hi = -lo;
    uint64_t count = 0, masked = 0;
    for (size_t i = 0; i < whole.data.size(); ++i) {
        const double v = whole.data[i];
        if (is_nodata(v, whole.nodata)) {
            ++masked;
            continue;
        }
        ++count;
        // Floating-point sums depend on the order of addition. The mean is compared exactly below,
        // so the samples are added in reading order.
        sum += v;
        sum_sq += v * v;
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    EXPECT_EQ(info.valid_pixels, count);
    uint64_t mask_bytes = 0;
    for (const uint8_t m : grid.nodata_mask) mask_bytes += m != 0;
    EXPECT_EQ(mask_bytes, masked) << "a pixel is NoData exactly when it is left out of the statistics";
    // With no valid pixel the divisions below would be 0 / 0, and lo and hi still hold their
    // starting values; the reader is expected to report zeros instead.
    if (count == 0) {
        EXPECT_EQ(info.mean, 0.0);
        EXPECT_EQ(info.min_val, 0.0);
        return;
    }
    const double mean = sum / static_cast<double>(count);
    // Mean of the squares minus square of the mean. For the samples 4 and -2: the mean is 1, the
    // squares add up to 20, so the variance is 20 / 2 - 1 = 9 and the deviation 3.
    const double var = sum_sq / static_cast<double>(count) - mean * mean;
    EXPECT_EQ(info.min_val, lo);
    EXPECT_EQ(info.max_val, hi);
    if (std::isnan(mean)) {
        EXPECT_TRUE(std::isnan(info.mean));
    } else {
        EXPECT_EQ(info.mean, mean);
        // Rounding can make the variance of a nearly constant raster slightly negative, and sqrt
        // would then give NaN, so anything not above 0 counts as 0.
        EXPECT_EQ(info.stddev, var > 0 ? std::sqrt(var) : 0.0);
    }
}

// Runs fn with stderr captured and checks that the library printed nothing.
template <class Fn>
void expect_silent(Fn fn) {
    ::testing::internal::CaptureStderr();
    fn();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Returns the message of the std::runtime_error that fn throws, or a placeholder that matches no
// expected text if it throws nothing. The try block sits inside the captured function, so the
// exception is handled before the capture ends and the failing path is also checked for silence.
template <class Fn>
std::string error_of(Fn fn) {
    std::string message = "<no exception>";
    expect_silent([&] {
        try {
            fn();
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
    });
    return message;
}

// ---- reading fixtures ---------------------------------------------------

struct ReadCase {
    // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    GDALDataType type;
    std::optional<double> nodata;
    // The step of the quantized grid: at 0.01 a height of 254.97 is stored as 25497.
    double precision;
};

class ReadFixture : public ::testing::TestWithParam<ReadCase> {};

// 300 rows: two strips of 256 and 44 rows. Holes lie on both sides of the
// strip boundary, and one sample is exactly a rounding tie.
TEST_P(ReadFixture, StripsMatchWholeRasterAndInfo) {
    const auto& c = GetParam();
    ryk::test::ScratchDir dir;
    Fixture f;
    f.type = c.type;
    f.width = 37;
    f.height = 300;
    f.nodata = c.nodata;
    // All six terms differ and both rotations are nonzero, so a swapped or dropped term shows up.
    // The values are exact binary fractions, which lets them be compared for equality.
    f.transform = GeoTransform{500000.5, 2.0, 0.125, 4600000.25, -0.0625, -2.0};
    f.wkt = utm33_wkt();
    // No generated sample may equal a NoData value, or the pixel count below would be wrong. The
    // Int16 values run from -368 to 2193, far from -32768. The others stay below 101, so 999 is
    // not reached, and they miss 0 because 0.37 * row + 1.1 * col is a multiple of 0.01 and cannot
    // cancel 50.003.
    for (uint32_t row = 0; row < f.height; ++row)
        for (uint32_t col = 0; col < f.width; ++col)
            f.samples.push_back(c.type == GDT_Int16 ? std::round(row * 7.0 - col * 13.0 + 100.0)
                                                    : row * 0.37 + col * 1.1 - 50.003);
    f.samples[5] = 2.5;  // tie at precision 1 (exact in every type)
    if (c.nodata) {
        // The first pixel, two vertically adjacent pixels in the last row of strip one and the
        // first row of strip two, and the last pixel of the raster.
        for (const size_t i : {size_t{0}, size_t{255 * 37 + 3}, size_t{256 * 37 + 3}, size_t{299 * 37 + 36}})
            f.samples[i] = *c.nodata;
        for (size_t i = 100 * 37; i < 100 * 37 + 37 * 3; ++i) f.samples[i] = *c.nodata;  // a band of holes
    }
    const auto path = dir / "fixture.tif";
    make_tiff(path, f);
    expect_silent([&] { expect_strip_read_matches_whole(path, c.precision); });

    // The helper compares two reads with each other, so an error common to both would pass; this
    // read is checked against the fixture itself.
    RasterInfo info;
    const IntGrid grid = ryk::io::read_gdal_quantized(path.string(), c.precision, info);
    expect_same_transform(info.transform, *f.transform);
    EXPECT_NE(info.wkt_projection.find("32633"), std::string::npos);
    if (c.nodata) {
        EXPECT_EQ(grid.nodata_mask[256 * 37 + 3], 1);
        // Row 101 is the middle of the three empty rows, so all its direct neighbours are holes as
        // well and the value can only come from filling.
        EXPECT_NE(grid.values[101 * 37 + 5], 0) << "holes are inpainted";
        // Four single holes plus three rows of 37 pixels: 11100 - 4 - 111 = 10985 valid pixels.
        EXPECT_EQ(info.valid_pixels, 37u * 300u - 4u - 111u);
    } else {
        EXPECT_EQ(info.valid_pixels, 37u * 300u);
    }
}

// Covers NoData that is absent, a number, NaN and 0. The last one shows that a declared 0 is not
// mistaken for no value.
INSTANTIATE_TEST_SUITE_P(Types, ReadFixture,
                         ::testing::Values(ReadCase{"int16_nodata", GDT_Int16, -32768.0, 1.0},
                                           ReadCase{"int16_plain", GDT_Int16, std::nullopt, 2.0},
                                           ReadCase{"float32_nan_nodata", GDT_Float32, kNaN, 0.01},
                                           ReadCase{"float32_value_nodata", GDT_Float32, 999.0, 0.5},
                                           ReadCase{"float64_plain", GDT_Float64, std::nullopt, 1.0},
                                           ReadCase{"float64_zero_nodata", GDT_Float64, 0.0, 0.1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadGdal, MissingGeoreferencingKeepsTheCallersValues) {
    ryk::test::ScratchDir dir;
    Fixture f;
    f.width = 3;
    f.height = 2;
    f.samples = {1, 2, 3, 4, 5, 6};
    make_tiff(dir / "bare.tif", f);

    RasterInfo info;
    // Recognisable values placed in info beforehand: for a file without georeferencing the strip
    // reader must leave them as they are.
    info.transform = GeoTransform{9, 8, 7, 6, 5, 4};
    info.wkt_projection = "kept";
    const IntGrid grid = ryk::io::read_gdal_quantized((dir / "bare.tif").string(), 1.0, info);
    expect_same_transform(info.transform, GeoTransform{9, 8, 7, 6, 5, 4});
    EXPECT_EQ(info.wkt_projection, "kept");
    EXPECT_FALSE(info.nodata.has_value());
    EXPECT_EQ(grid.nodata_mask, std::vector<uint8_t>(6, 0));

    const TerrainRaster raster = ryk::io::read_gdal((dir / "bare.tif").string());
    // read_gdal returns a raster of its own, with no caller's values to keep, so the defaults
    // appear here.
    expect_same_transform(raster.transform, GeoTransform{});
    EXPECT_TRUE(raster.wkt_projection.empty());
    EXPECT_FALSE(raster.nodata.has_value());
    EXPECT_EQ(raster.data, f.samples);
}

TEST(ReadGdal, AllNoDataGivesZeroStatisticsAndZeroValues) {
    ryk::test::ScratchDir dir;
    Fixture f;
    f.width = 4;
    f.height = 3;
    // Every sample equals the NoData value, so filling has no valid pixel to start from and the
    // values stay 0.
    f.samples.assign(12, -9999.0);
    f.nodata = -9999.0;
    make_tiff(dir / "empty.tif", f);
    RasterInfo info;
    const IntGrid grid = ryk::io::read_gdal_quantized((dir / "empty.tif").string(), 1.0, info);
    EXPECT_EQ(info.valid_pixels, 0u);
    EXPECT_EQ(info.min_val, 0.0);
    EXPECT_EQ(info.max_val, 0.0);
    EXPECT_EQ(info.mean, 0.0);
    EXPECT_EQ(info.stddev, 0.0);
    EXPECT_EQ(grid.nodata_mask, std::vector<uint8_t>(12, 1));
    EXPECT_EQ(grid.values, std::vector<int32_t>(12, 0));
}

// Without a NaN NoData value a NaN sample is a valid 0: it enters the sum
// (the mean becomes NaN) but never the minimum or maximum.
// A NaN sample is NoData even where the declared NoData value is a number:
// it stays out of the statistics and is counted as made NoData.
TEST(ReadGdal, NaNSampleIsNoDataBesideTheDeclaredValue) {
    ryk::test::ScratchDir dir;
    Fixture f;
    f.width = 2;
    f.height = 2;
    f.samples = {4, kNaN, -2, 9};
    f.nodata = 9.0;
    make_tiff(dir / "nan.tif", f);
    RasterInfo info;
    const IntGrid grid = ryk::io::read_gdal_quantized((dir / "nan.tif").string(), 1.0, info);
    EXPECT_EQ(info.valid_pixels, 2u);
    EXPECT_EQ(info.min_val, -2.0);
    EXPECT_EQ(info.max_val, 4.0);
    // Only 4 and -2 are valid, so the mean is 2 / 2 = 1; including the NaN would have made it NaN.
    EXPECT_EQ(info.mean, 1.0);
    // Counts just the NaN pixel. The pixel holding the declared 9 is masked as well but does not
    // belong in this count.
    EXPECT_EQ(info.nonfinite_nodata, 1u);
    EXPECT_EQ(info.nodata, 9.0);
    EXPECT_EQ(grid.nodata_mask, (std::vector<uint8_t>{0, 1, 0, 1}));
    EXPECT_EQ(grid.values[0], 4);
    EXPECT_EQ(grid.values[2], -2);
}

TEST(ReadGdal, FailuresThrowExactMessagesAndPrintNothing) {
    ryk::test::ScratchDir dir;
    const std::string missing = (dir / "missing.tif").string();
    RasterInfo info;
    // GDAL's own reason follows, its repetition of the path left out.
    EXPECT_EQ(error_of([&] { ryk::io::read_gdal_quantized(missing, 1.0, info); }),
              "Failed to open GDAL dataset: " + missing + ": No such file or directory");
    EXPECT_EQ(error_of([&] { ryk::io::read_gdal(missing); }),
              "Failed to open GDAL dataset: " + missing + ": No such file or directory");

    const std::string text = (dir / "notes.txt").string();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(text) << "not a raster\n";
    EXPECT_EQ(error_of([&] { ryk::io::read_gdal(text); }),
              "Failed to open GDAL dataset: " + text + ": `" + text + "' not recognized as a supported file format.");

    // A GeoPackage with two raster tables opens as a container of subdatasets
    // with no band of its own.
    GDALDriver* gpkg = GetGDALDriverManager()->GetDriverByName("GPKG");
    // The checks above have already run and still count; only the band-less part is skipped.
    if (gpkg == nullptr) GTEST_SKIP() << "GDAL has no GPKG driver for the band-less dataset";
    const std::string bandless = (dir / "bandless.gpkg").string();
    for (const char* table : {"a", "b"}) {
        // CSLSetNameValue may reallocate the list, so its result has to replace the old pointer.
        // The list belongs to the caller and is freed once Create has returned.
        char** options = CSLSetNameValue(nullptr, "RASTER_TABLE", table);
        // The second pass must add its table to the file from the first pass. That file is closed
        // by then, since ds is destroyed at the end of each pass.
        if (table[0] == 'b') options = CSLSetNameValue(options, "APPEND_SUBDATASET", "YES");
        Dataset ds(gpkg->Create(bandless.c_str(), 4, 4, 1, GDT_Byte, options));
        CSLDestroy(options);
        ASSERT_TRUE(ds);
        double gt[6] = {0, 1, 0, 4, 0, -1};
        ds->SetGeoTransform(gt);
    }
    EXPECT_EQ(error_of([&] { ryk::io::read_gdal_quantized(bandless, 1.0, info); }),
              "No raster band found in dataset: " + bandless);
    EXPECT_EQ(error_of([&] { ryk::io::read_gdal(bandless); }), "No raster band found in dataset: " + bandless);
}

// 70000 x 70000 pixels cannot be indexed by a grid: rejected from the header
// alone, before ~24 GB of grid or ~39 GB of doubles are allocated.
TEST(ReadGdal, AbsurdSizeIsRejectedBeforeAllocating) {
    ryk::test::ScratchDir dir;
    const std::string huge = (dir / "huge.vrt").string();
    // A VRT is a short XML text, so it can declare 4.9e9 pixels, more than 32 bits can count,
    // without any sample data on disk.
    std::ofstream(huge) << R"(<VRTDataset rasterXSize="70000" rasterYSize="70000">)"
                        << R"(<VRTRasterBand dataType="Float32" band="1"/></VRTDataset>)";
    RasterInfo info;
    const std::string message = error_of([&] { ryk::io::read_gdal_quantized(huge, 1.0, info); });
    EXPECT_NE(message.find("Raster too large: 70000 x 70000"), std::string::npos) << message;
    EXPECT_NE(error_of([&] { ryk::io::read_gdal(huge); }).find("too large"), std::string::npos);
}

// A GeoTIFF whose first compressed tile is overwritten with garbage opens
// fine but fails when read.
TEST(ReadGdal, CorruptTileFailsTheRead) {
    ryk::test::ScratchDir dir;
    const auto path = dir / "corrupt.tif";
    std::vector<double> samples(300 * 20);
    // Varied values keep the compressed tile from shrinking to a few bytes, so there is a real
    // stream to damage.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<double>(i)) * 1000.0;
    ryk::TerrainView view;
    view.data = samples.data();
    view.width = 20;
    view.height = 300;
    ryk::io::write_gdal(path.string(), view);

    uint64_t offset = 0, size = 0;
    {
        Dataset ds = open_dataset(path);
        ASSERT_TRUE(ds);
        // The TIFF metadata domain gives the byte position and length of a tile as text. GDAL owns
        // these strings, so they are parsed while the dataset is still open.
        const char* off = ds->GetRasterBand(1)->GetMetadataItem("BLOCK_OFFSET_0_0", "TIFF");
        const char* len = ds->GetRasterBand(1)->GetMetadataItem("BLOCK_SIZE_0_0", "TIFF");
        ASSERT_TRUE(off && len);
        offset = std::strtoull(off, nullptr, 10);
        size = std::strtoull(len, nullptr, 10);
    }
    auto bytes = ryk::test::read_bytes(path);
    // Guards the loop below, which indexes bytes without a bounds check.
    ASSERT_LE(offset + size, bytes.size());
    // Starts at 2 to leave the two-byte zlib header intact, so the damage lies in the compressed
    // data itself. The filler is a fixed pattern, the same on every run: i = 2 gives 269, stored
    // as 13.
    for (uint64_t i = 2; i < size; ++i) bytes[offset + i] = static_cast<uint8_t>(i * 131 + 7);
    ryk::test::write_bytes(path, bytes);

    RasterInfo info;
    // GDAL's reason follows the message.
    const std::string quantized = error_of([&] { ryk::io::read_gdal_quantized(path.string(), 1.0, info); });
    EXPECT_TRUE(quantized.starts_with("Failed to read raster data: ")) << quantized;
    EXPECT_EQ(info.width, 20u) << "info keeps what was filled before the failure";
    const std::string whole = error_of([&] { ryk::io::read_gdal(path.string()); });
    EXPECT_TRUE(whole.starts_with("Failed to read raster data: ")) << whole;
}

TEST(ReadGdal, SetsTheBlockCacheTo64MiB) {
    ryk::test::ScratchDir dir;
    Fixture f;
    f.width = 1;
    f.height = 1;
    f.samples = {1};
    make_tiff(dir / "one.tif", f);
    // The cache limit is global to the process, so an earlier read may already have set it.
    // Lowering it to 1 MiB first proves that this read sets the 64 MiB.
    GDALSetCacheMax64(1 << 20);
    RasterInfo info;
    ryk::io::read_gdal_quantized((dir / "one.tif").string(), 1.0, info);
    EXPECT_EQ(GDALGetCacheMax64(), 64 * 1024 * 1024);
}

// ---- writing ------------------------------------------------------------

TEST(WriteGdal, RoundTripRestoresValuesGeoreferencingAndNoData) {
    ryk::test::ScratchDir dir;
    const auto path = dir / "out.tif";
    // 300 rows reach past the first 256-row tile, so the data spans two tiles.
    std::vector<double> samples(41 * 300);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 1234.5678 * std::cos(0.01 * static_cast<double>(i));
    // One pixel holds the declared NoData value and the next a NaN; both must come back as
    // written, neither turned into the other.
    samples[7] = -9999.0;
    samples[8] = kNaN;
    ryk::TerrainView view;
    view.data = samples.data();
    view.width = 41;
    view.height = 300;
    view.transform = GeoTransform{-122.5, 0.001, 0.0003, 47.25, -0.0002, -0.001};
    view.nodata = -9999.0;
    view.wkt_projection = utm33_wkt();
    expect_silent([&] { ryk::io::write_gdal(path.string(), view); });

    const TerrainRaster back = ryk::io::read_gdal(path.string());
    EXPECT_EQ(back.width, 41u);
    EXPECT_EQ(back.height, 300u);
    expect_same_samples(back.data, samples);
    expect_same_transform(back.transform, view.transform);
    EXPECT_EQ(back.nodata, std::optional<double>(-9999.0));
    OGRSpatialReference a, b;
    // The GeoTIFF driver may word the WKT differently when it is read back, so the two systems are
    // compared by meaning and not as text.
    a.importFromWkt(view.wkt_projection.c_str());
    b.importFromWkt(back.wkt_projection.c_str());
    EXPECT_TRUE(a.IsSame(&b)) << back.wkt_projection;

    Dataset ds = open_dataset(path);
    ASSERT_TRUE(ds);
    EXPECT_EQ(ds->GetRasterCount(), 1);
    GDALRasterBand* band = ds->GetRasterBand(1);
    EXPECT_EQ(band->GetRasterDataType(), GDT_Float64);
    int bx = 0, by = 0;
    band->GetBlockSize(&bx, &by);
    EXPECT_EQ(bx, 256) << "tiled";
    EXPECT_EQ(by, 256) << "tiled";
    EXPECT_STREQ(ds->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"), "DEFLATE");
    // In TIFF, predictor 3 is the one for floating-point samples.
    EXPECT_STREQ(ds->GetMetadataItem("PREDICTOR", "IMAGE_STRUCTURE"), "3");
}

TEST(WriteGdal, NaNNoDataSurvivesTheRoundTrip) {
    ryk::test::ScratchDir dir;
    const std::vector<double> samples{1, kNaN, 3, 4};
    ryk::TerrainView view;
    view.data = samples.data();
    view.width = 2;
    view.height = 2;
    view.nodata = kNaN;
    ryk::io::write_gdal((dir / "nan.tif").string(), view);
    const TerrainRaster back = ryk::io::read_gdal((dir / "nan.tif").string());
    // Asserted first because the next line dereferences the optional; NaN then needs isnan, as an
    // equality check would fail.
    ASSERT_TRUE(back.nodata.has_value());
    EXPECT_TRUE(std::isnan(*back.nodata));
    expect_same_samples(back.data, samples);
}

TEST(GdalWriter, WithoutProjectionOrNoDataWritesNeither) {
    ryk::test::ScratchDir dir;
    const auto path = dir / "plain.tif";
    {
        // The writer lives in its own scope so that the file is closed before it is opened for
        // checking.
        ryk::io::GdalWriter writer(path.string(), 3, 1, GeoTransform{}, "", std::nullopt);
        const double row[3] = {1, 2, 3};
        writer.write_rows(0, row, 1, 3);
    }
    Dataset ds = open_dataset(path);
    ASSERT_TRUE(ds);
    EXPECT_STREQ(ds->GetProjectionRef(), "");
    // Starts at 1, so the check below passes only if GDAL itself reports that there is no NoData
    // value.
    int has_nodata = 1;
    ds->GetRasterBand(1)->GetNoDataValue(&has_nodata);
    EXPECT_FALSE(has_nodata);
}

TEST(GdalWriter, TwoStripsEqualOneWrite) {
    ryk::test::ScratchDir dir;
    const uint32_t width = 19, height = 300;
    std::vector<double> samples(size_t{width} * height);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<double>(i) * 0.5 - 77.25;
    const GeoTransform gt{1, 2, 3, 4, 5, 6};
    {
        ryk::io::GdalWriter writer((dir / "strips.tif").string(), width, height, gt, "", -1.0);
        writer.write_rows(0, samples.data(), 256, width);
        // The second strip starts at sample 256 * 19 = 4864 and supplies the remaining 44 rows.
        // The first argument is the row in the file; the data pointer has to be advanced
        // separately.
        writer.write_rows(256, samples.data() + size_t{256} * width, 44, width);
    }
    {
        ryk::io::GdalWriter writer((dir / "whole.tif").string(), width, height, gt, "", -1.0);
        writer.write_rows(0, samples.data(), height, width);
    }
    const TerrainRaster strips = ryk::io::read_gdal((dir / "strips.tif").string());
    const TerrainRaster whole = ryk::io::read_gdal((dir / "whole.tif").string());
    // Both files are compared with the source samples, which also proves them equal to each other
    // and rules out a shared error.
    EXPECT_EQ(strips.data, samples);
    EXPECT_EQ(whole.data, samples);
    expect_same_transform(strips.transform, gt);
}

TEST(GdalWriter, FailuresThrowExactMessagesAndPrintNothing) {
    ryk::test::ScratchDir dir;
    // The parent directories do not exist, so the file cannot be created.
    const std::string bad = (dir / "no" / "such" / "dir" / "out.tif").string();
    EXPECT_EQ(error_of([&] { ryk::io::GdalWriter(bad, 4, 4, GeoTransform{}, "", std::nullopt); }),
              "GDAL: Failed to create output file: " + bad);
    const std::vector<double> samples(16, 1.0);
    ryk::TerrainView view;
    view.data = samples.data();
    view.width = 4;
    view.height = 4;
    EXPECT_EQ(error_of([&] { ryk::io::write_gdal(bad, view); }), "GDAL: Failed to create output file: " + bad);

    // Rows beyond the raster: GDAL refuses, the writer stays usable and closes cleanly.
    const auto path = dir / "small.tif";
    {
        ryk::io::GdalWriter writer(path.string(), 4, 4, GeoTransform{}, "", std::nullopt);
        // Rows 3 and 4 are asked for, but the last row of the raster is 3.
        EXPECT_EQ(error_of([&] { writer.write_rows(3, samples.data(), 2, 4); }),
                  "GDAL: Failed to write raster data");
        // Rows of 5 samples do not fit a raster 4 columns wide.
        EXPECT_EQ(error_of([&] { writer.write_rows(0, samples.data(), 1, 5); }),
                  "GDAL: Failed to write raster data");
        // A full write after the two refusals; reading it back below shows that they left nothing
        // behind.
        writer.write_rows(0, samples.data(), 4, 4);
    }
    EXPECT_EQ(ryk::io::read_gdal(path.string()).data, samples);
}

// ---- real terrain -------------------------------------------------------

struct DemCase {
    // The part before the first dot also names the test, so it must be unique among the cases.
    const char* file;
    double precision;
};

class RealDem : public ::testing::TestWithParam<DemCase> {};

TEST_P(RealDem, StripReadEqualsWholeQuantizationAndWriteReadRoundTrips) {
    RYK_REQUIRE_DEM(path, GetParam().file);
    expect_silent([&] { expect_strip_read_matches_whole(path, GetParam().precision); });

    ryk::test::ScratchDir dir;
    // Kept in a named variable because view_of only points into it while the copy is being
    // written.
    const TerrainRaster source = ryk::io::read_gdal(path.string());
    const auto out = dir / "copy.tif";
    ryk::io::write_gdal(out.string(), view_of(source));
    const TerrainRaster copy = ryk::io::read_gdal(out.string());
    // The copy is stored as Float64, which holds every Int16 and Float32 value exactly, so no
    // tolerance is needed.
    expect_same_samples(copy.data, source.data);
    expect_same_transform(copy.transform, source.transform);
    EXPECT_EQ(copy.nodata.has_value(), source.nodata.has_value());
    if (!source.wkt_projection.empty()) {
        // As in the fixture round trip, the projection is compared by meaning, since its text may
        // change on the way through GeoTIFF.
        OGRSpatialReference a, b;
        a.importFromWkt(source.wkt_projection.c_str());
        b.importFromWkt(copy.wkt_projection.c_str());
        EXPECT_TRUE(a.IsSame(&b));
    } else {
        EXPECT_TRUE(copy.wkt_projection.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Files, RealDem,
                         ::testing::Values(DemCase{"srtm3_alps_n47e009.tif", 1.0},
                                           DemCase{"srtm1_bigtujunga_utm11n.tif", 1.0},
                                           DemCase{"srtm3_fortworth_tx.tif", 1.0},
                                           DemCase{"lidar_slovenia_1m_float32.tif", 0.01},
                                           DemCase{"marsh_tidal_2m_float32.tif", 0.01},
                                           DemCase{"lidar_gully_3m_float32.tif", 0.01},
                                           DemCase{"terrainrgb_fuji_z10_float32.tif", 0.1}),
                         [](const auto& info) {
                             // Cuts the extension off, because a test name may not contain a dot:
                             // srtm3_fortworth_tx.tif gives srtm3_fortworth_tx.
                             std::string name = info.param.file;
                             return name.substr(0, name.find('.'));
                         });

// The Slovenian DTM declares NaN as NoData and has 500 NaN holes: they must be
// NoData (not valid zeros), out of the statistics, inpainted and decoded as NaN.
TEST(RealDemNaN, SloveniaHolesAreNoData) {
    RYK_REQUIRE_DEM(path, "lidar_slovenia_1m_float32.tif");
    RasterInfo info;
    const IntGrid grid = ryk::io::read_gdal_quantized(path.string(), 0.01, info);
    ASSERT_EQ(grid.width, 1000u);
    ASSERT_EQ(grid.height, 1000u);
    ASSERT_TRUE(info.nodata.has_value());
    EXPECT_TRUE(std::isnan(*info.nodata));
    uint64_t holes = 0;
    int32_t lo = INT32_MAX, hi = INT32_MIN;
    // Runs over every pixel, holes included, so lo and hi also cover the filled values checked
    // further down.
    for (size_t i = 0; i < grid.values.size(); ++i) {
        holes += grid.nodata_mask[i] != 0;
        lo = std::min(lo, grid.values[i]);
        hi = std::max(hi, grid.values[i]);
    }
    EXPECT_EQ(holes, 500u);
    EXPECT_EQ(info.valid_pixels, 1000u * 1000u - 500u);
    // The expected heights are given to two decimals, so they can be off by up to 0.005; the
    // tolerance is just above that.
    EXPECT_NEAR(info.min_val, 254.97, 0.006);
    EXPECT_NEAR(info.max_val, 325.05, 0.006);
    EXPECT_TRUE(std::isfinite(info.mean));
    EXPECT_GT(info.stddev, 0.0);
    // 25497 and 32505 are the minimum 254.97 and maximum 325.05 divided by the step of 0.01.
    EXPECT_GE(lo, 25497) << "inpainted holes stay within the surface's range";
    EXPECT_LE(hi, 32505);

    // Filled holes carry ordinary heights in the grid, so only the mask can tell dequantize where
    // to put NaN back. The count below must match the 500 holes found above.
    const TerrainRaster decoded = ryk::terrain::dequantize(grid, 0.01, info.nodata, info.transform);
    uint64_t nan_pixels = 0;
    for (const double v : decoded.data) nan_pixels += std::isnan(v);
    EXPECT_EQ(nan_pixels, 500u);
}

}  // namespace
