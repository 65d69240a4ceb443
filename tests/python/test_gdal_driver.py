"""The GDAL driver plug-in gdal_RYK through GDAL's own tools and Python bindings.

The plug-in is taken from the build tree (build/plugins/gdal, or $RYK_GDAL_PLUGIN_DIR)
through GDAL_DRIVER_PATH, set before GDAL registers its drivers in this process and
in the environment of every GDAL command run here."""
import json
import math
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

from conftest import ROOT, dem

PLUGIN_DIR = Path(os.environ.get("RYK_GDAL_PLUGIN_DIR", ROOT / "build" / "plugins" / "gdal"))
if not (PLUGIN_DIR / "gdal_RYK.so").exists():
    pytest.skip(f"the GDAL plug-in is not built at {PLUGIN_DIR / 'gdal_RYK.so'} (GDAL development files "
                "missing, or set RYK_GDAL_PLUGIN_DIR)", allow_module_level=True)
os.environ["GDAL_DRIVER_PATH"] = str(PLUGIN_DIR)
gdal = pytest.importorskip("osgeo.gdal", reason="GDAL's Python bindings are not installed (tools/setup.sh "
                                                "installs them)")
osr = pytest.importorskip("osgeo.osr")
if shutil.which("gdalinfo") is None:
    pytest.skip("GDAL's command-line tools are not installed (gdal-bin)", allow_module_level=True)

import ryk  # noqa: E402  (after GDAL_DRIVER_PATH: the library registers GDAL's drivers too)

gdal.UseExceptions()
gdal.SetConfigOption("GDAL_DRIVER_PATH", str(PLUGIN_DIR))
gdal.AllRegister()
if gdal.GetDriverByName("RYK") is None:
    pytest.skip(f"GDAL did not load the RYK driver from {PLUGIN_DIR}", allow_module_level=True)


def run_gdal(*args):
    """Runs a GDAL command-line tool; returns the finished process."""
    return subprocess.run([*map(str, args)], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "GDAL_DRIVER_PATH": str(PLUGIN_DIR)})


def terrain(width, height, *, scale=1.0, offset=0.0, seed=0):
    """A smooth synthetic surface with some roughness, row-major (height, width)."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    z = 600 + 150 * np.sin(x / 47.0) * np.cos(y / 31.0) + 0.3 * x - 0.2 * y + rng.normal(0, 2.0, (height, width))
    return z * scale + offset


def write_tif(path, data, *, nodata=None, epsg=None, transform=(1000.0, 30.0, 0.0, 2000.0, 0.0, -30.0)):
    """A single-band GeoTIFF of `data` (its NumPy type picks the band type)."""
    types = {np.dtype(np.int16): gdal.GDT_Int16, np.dtype(np.float32): gdal.GDT_Float32,
             np.dtype(np.float64): gdal.GDT_Float64, np.dtype(np.int32): gdal.GDT_Int32,
             np.dtype(np.uint16): gdal.GDT_UInt16}
    ds = gdal.GetDriverByName("GTiff").Create(str(path), data.shape[1], data.shape[0], 1, types[data.dtype])
    if transform is not None:
        ds.SetGeoTransform(transform)
    if epsg is not None:
        srs = osr.SpatialReference()
        srs.ImportFromEPSG(epsg)
        ds.SetProjection(srs.ExportToWkt())
    band = ds.GetRasterBand(1)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    band.WriteArray(data)
    ds = None
    return path


def holes(data, value):
    """Punches a disc and a few single pixels of `value` into a copy of data."""
    out = data.copy()
    h, w = out.shape
    y, x = np.ogrid[0:h, 0:w]
    out[(x - w // 3) ** 2 + (y - h // 2) ** 2 < 30 ** 2] = value
    out[5, 7] = out[h - 1, w - 1] = value
    return out


# Sources spanning 2 x 2 superblocks with partial edge blocks: (name, make(tmp_path) -> source, encode options).
SOURCES = {
    "int16_nodata_geographic_compact": (
        lambda p: write_tif(p / "s.tif", holes(terrain(700, 600).round().astype(np.int16), -32768),
                            nodata=-32768, epsg=4326, transform=(9.0, 1 / 1200, 0.0, 48.0, 0.0, -1 / 1200)),
        dict(precision=1.0, context="compact")),
    "float_nodata_no_projection_extended": (
        lambda p: write_tif(p / "s.tif", holes(terrain(600, 530, scale=0.01).astype(np.float32), 999.0),
                            nodata=999.0),
        dict(precision=0.01, context="extended")),
    "float_nan_nodata_utm": (
        lambda p: write_tif(p / "s.tif", holes(terrain(530, 700).astype(np.float32), np.nan), nodata=np.nan,
                            epsg=32611),
        dict(precision=0.1, context="simple")),
    "no_nodata_wavelet": (
        lambda p: write_tif(p / "s.tif", terrain(640, 520).astype(np.float32), epsg=32611),
        dict(precision=2.0, pipeline="wavelet", context="simple")),
    "no_georeferencing_fixed_blocks": (
        lambda p: write_tif(p / "s.tif", terrain(520, 515).round().astype(np.int16), transform=None),
        dict(precision=1.0, context="simple", disable_quadtree=True)),
}


@pytest.fixture(params=sorted(SOURCES))
def encoded(request, tmp_path):
    """(source GeoTIFF, .ryk made by ryk.encode, encode options) for each source kind."""
    make, options = SOURCES[request.param]
    source = make(tmp_path)
    out = tmp_path / "s.ryk"
    ryk.encode(str(source), str(out), **options)
    return source, out, options


def test_gdalinfo_reports_what_the_source_had(encoded):
    source, path, options = encoded
    p = run_gdal("gdalinfo", "-json", path)
    assert p.returncode == 0, p.stderr
    got = json.loads(p.stdout)
    src = gdal.Open(str(source))
    sband = src.GetRasterBand(1)

    assert got["driverShortName"] == "RYK" and got["driverLongName"] == "Terrain raster (.ryk)"
    assert got["size"] == [src.RasterXSize, src.RasterYSize]
    band = got["bands"][0]
    assert band["type"] == "Float64" and band["block"] == [512, 512]
    if src.GetGeoTransform(can_return_null=True) is None:
        assert "geoTransform" not in got
    else:
        assert got["geoTransform"] == pytest.approx(src.GetGeoTransform(), rel=1e-15)  # printed to 16 digits
        assert gdal.Open(str(path)).GetGeoTransform() == src.GetGeoTransform()
    if src.GetProjection():
        assert got["coordinateSystem"]["wkt"]
        assert gdal.Open(str(path)).GetSpatialRef().IsSame(src.GetSpatialRef())
    else:
        assert "coordinateSystem" not in got or not got["coordinateSystem"].get("wkt")
    nodata = sband.GetNoDataValue()
    if nodata is None:
        assert "noDataValue" not in band
    elif math.isnan(nodata):
        assert math.isnan(float(band["noDataValue"]))  # gdalinfo writes the string "NaN"
    else:
        assert band["noDataValue"] == nodata

    info = ryk.info(str(path))
    md = got["metadata"][""]
    assert float(md["PRECISION"]) == options["precision"]
    assert md["PIPELINE"] == options.get("pipeline", "predictor")
    assert md["CONTEXT_MODEL"] == options["context"]
    assert md["QUADTREE"] == ("NO" if options.get("disable_quadtree") else "YES")
    assert int(md["BLOCK_COUNT"]) == info.block_count


def test_translate_to_geotiff_equals_ryk_decode(encoded, tmp_path):
    _, path, _ = encoded
    via_gdal, via_ryk = tmp_path / "gdal.tif", tmp_path / "ryk.tif"
    p = run_gdal("gdal_translate", "-q", "-of", "GTiff", path, via_gdal)
    assert p.returncode == 0, p.stderr
    ryk.decode(str(path), str(via_ryk))
    a = gdal.Open(str(via_gdal)).ReadAsArray()
    b = gdal.Open(str(via_ryk)).ReadAsArray()
    assert a.dtype == b.dtype == np.float64
    np.testing.assert_array_equal(a, b)  # NaN NoData compares equal to NaN here


@pytest.mark.parametrize("threads", ["1", "ALL_CPUS"])
def test_windows_equal_ryk_read(tmp_path, threads):
    """Windows inside one block, across block borders and to the grid's edge, through the
    cache-filling multi-block path and block by block, equal the same region of ryk.read."""
    source = write_tif(tmp_path / "s.tif", holes(terrain(1100, 900).astype(np.float32), np.nan), nodata=np.nan)
    path = tmp_path / "s.ryk"
    ryk.encode(str(source), str(path), precision=0.05)
    whole = ryk.read(str(path))
    ds = gdal.OpenEx(str(path), open_options=[f"NUM_THREADS={threads}"])
    band = ds.GetRasterBand(1)
    for x, y, w, h in [(400, 300, 256, 256), (10, 20, 256, 256), (844, 644, 256, 256), (0, 0, 1100, 900),
                       (511, 0, 2, 900)]:
        got = band.ReadAsArray(x, y, w, h)
        np.testing.assert_array_equal(got, ryk.read(str(path), region=(x, y, w, h)))
        np.testing.assert_array_equal(got, whole[y:y + h, x:x + w])
    np.testing.assert_array_equal(ds.ReadAsArray(), whole)  # again: runs with some blocks in the cache


def debug_messages(read):
    """GDAL's debug messages during read()."""
    messages = []
    gdal.PushErrorHandler(lambda cls, no, msg: messages.append(msg))
    gdal.SetConfigOption("CPL_DEBUG", "ON")
    try:
        read()
    finally:
        gdal.SetConfigOption("CPL_DEBUG", None)
        gdal.PopErrorHandler()
    return messages


def decoded_superblocks(read, messages=None):
    """The (column, row) of every superblock the driver decodes during read(), from its debug messages
    (appended to `messages` when given)."""
    import re
    captured = debug_messages(read)
    if messages is not None:
        messages.extend(captured)
    blocks = []
    for m in captured:
        if one := re.search(r"RYK: decoding block \((\d+), (\d+)\)", m):
            blocks.append((int(one[1]), int(one[2])))
        elif run := re.search(r"RYK: decoding blocks (\d+) to (\d+) of block row (\d+)", m):
            blocks += [(c, int(run[3])) for c in range(int(run[1]), int(run[2]) + 1)]
    return blocks


def test_a_window_decodes_only_the_superblocks_it_meets(tmp_path):
    source = write_tif(tmp_path / "s.tif", terrain(1600, 1100).round().astype(np.int16))
    path = tmp_path / "s.ryk"
    ryk.encode(str(source), str(path))
    ds = gdal.Open(str(path))
    band = ds.GetRasterBand(1)
    assert sorted(decoded_superblocks(lambda: band.ReadAsArray(400, 300, 256, 256))) == [(0, 0), (0, 1), (1, 0),
                                                                                        (1, 1)]
    assert decoded_superblocks(lambda: band.ReadAsArray(1100, 100, 256, 256)) == [(2, 0)]
    assert decoded_superblocks(lambda: band.ReadAsArray(420, 310, 200, 200)) == []  # all four in the cache now
    every = decoded_superblocks(lambda: band.ReadAsArray())
    assert sorted(every) == sorted({(c, r) for c in range(4) for r in range(3)} - {(0, 0), (0, 1), (1, 0), (1, 1),
                                                                                (2, 0)})



def scan(band, width, height, swath):
    """Reads the band in swaths of `swath` rows, top to bottom, as gdal_translate does."""
    return np.vstack([band.ReadAsArray(0, y, width, min(swath, height - y)) for y in range(0, height, swath)])


@pytest.fixture
def three_by_three(tmp_path):
    """A .ryk of 3 x 3 superblocks (the last one partial) and its pixels as ryk.read gives them."""
    source = write_tif(tmp_path / "s.tif", holes(terrain(1100, 1300).astype(np.float32), np.nan), nodata=np.nan)
    path = tmp_path / "s.ryk"
    ryk.encode(str(source), str(path), precision=0.1, context="compact", num_threads=1)
    return path, ryk.read(str(path))


@pytest.mark.parametrize("threads", ["1", "ALL_CPUS"])
@pytest.mark.parametrize("swath", [512, 256, 200, 1300])
def test_a_scan_takes_the_rows_decoded_ahead_of_it(three_by_three, threads, swath):
    """Swaths that continue each other decode the block row below them ahead; the next swath takes it, so
    every superblock is decoded once, and the pixels are those of ryk.read. A read elsewhere stops a row
    decoding ahead for nothing, and the scan still reads right; closing the file stops it too."""
    path, whole = three_by_three
    ds = gdal.OpenEx(str(path), open_options=[f"NUM_THREADS={threads}"])
    band = ds.GetRasterBand(1)
    got = []
    blocks = decoded_superblocks(lambda: got.append(scan(band, 1100, 1300, swath)))
    assert sorted(blocks) == [(c, r) for c in range(3) for r in range(3)]
    np.testing.assert_array_equal(got[0], whole)

    ds = gdal.OpenEx(str(path), open_options=[f"NUM_THREADS={threads}"])
    band = ds.GetRasterBand(1)
    band.ReadAsArray(0, 0, 1100, 512)
    band.ReadAsArray(0, 512, 1100, 512)  # continues the read above: block row 2 starts ahead
    np.testing.assert_array_equal(band.ReadAsArray(600, 1100, 500, 200), whole[1100:1300, 600:1100])
    np.testing.assert_array_equal(band.ReadAsArray(0, 1024, 1100, 276), whole[1024:])

    ds = gdal.OpenEx(str(path), open_options=[f"NUM_THREADS={threads}"])
    band = ds.GetRasterBand(1)
    band.ReadAsArray(0, 0, 1100, 512)
    band.ReadAsArray(0, 512, 1100, 512)
    band = ds = None  # closes the file while block row 2 may still be decoding ahead


def test_an_error_decoding_ahead_is_the_error_of_the_read_that_needs_that_row(three_by_three, tmp_path):
    """A corrupt block in the last block row: reads above it succeed although that row decodes ahead of them
    and fails; every read that needs the row, resampled or not, fails with the checksum error, again when
    repeated."""
    path, whole = three_by_three
    bad = tmp_path / "bad.ryk"
    bad.write_bytes(_corrupt(path.read_bytes(), "flipped_payload_bit"))  # the last block: superblock (2, 2)
    ds = gdal.OpenEx(str(bad), open_options=["NUM_THREADS=ALL_CPUS"])
    band = ds.GetRasterBand(1)
    np.testing.assert_array_equal(band.ReadAsArray(0, 0, 1100, 512), whole[:512])
    np.testing.assert_array_equal(band.ReadAsArray(0, 512, 1100, 512), whole[512:1024])
    for _ in range(2):
        with pytest.raises(RuntimeError, match="Corrupt RYK: block CRC32 mismatch"):
            band.ReadAsArray(0, 1024, 1100, 276)
    with pytest.raises(RuntimeError, match="Corrupt RYK: block CRC32 mismatch"):
        ds.ReadAsArray()
    for _ in range(2):  # resampled, through the cache
        with pytest.raises(RuntimeError, match="Corrupt RYK: block CRC32 mismatch"):
            band.ReadAsArray(0, 600, 1100, 700, buf_xsize=550, buf_ysize=350)
    np.testing.assert_array_equal(band.ReadAsArray(0, 0, 1100, 1024), whole[:1024])
    p = run_gdal("gdal_translate", "-q", "-of", "GTiff", "-oo", "NUM_THREADS=2", bad, tmp_path / "out.tif")
    assert p.returncode != 0 and "ERROR 1: Corrupt RYK: block CRC32 mismatch" in p.stderr, p.stderr


# (window, buffer size, resampling): down- and upsampled reads spanning four to nine blocks.
RESAMPLED = [
    ((0, 0, 1100, 1300), (275, 325), gdal.GRIORA_NearestNeighbour),
    ((100, 200, 900, 1000), (300, 333), gdal.GRIORA_Average),
    ((300, 400, 600, 500), (1200, 1000), gdal.GRIORA_Bilinear),
    ((0, 0, 1100, 1300), (550, 650), gdal.GRIORA_Cubic),
]


@pytest.mark.parametrize("threads", ["1", "ALL_CPUS"])
@pytest.mark.parametrize("cache_mb", [64, 8])
def test_resampled_reads_decode_runs_of_blocks_on_the_workers(three_by_three, threads, cache_mb):
    """GDAL resamples out of its cache: the first block it asks for of a block row decodes the read's whole
    row on the workers, with the row below decoding ahead, so each block is decoded once (in a cache of
    64 MB, which holds the read). With a cache of four Float64 blocks, whose runs are single blocks, blocks
    may be evicted and decoded again. Either way GDAL's resampling equals its resampling of the same pixels
    held in memory."""
    path, whole = three_by_three
    mem = gdal.GetDriverByName("MEM").Create("", 1100, 1300, 1, gdal.GDT_Float64)
    mem.GetRasterBand(1).SetNoDataValue(math.nan)
    mem.GetRasterBand(1).WriteArray(whole)
    old_cache = gdal.GetCacheMax()
    gdal.SetCacheMax(cache_mb << 20)
    try:
        for (x, y, w, h), (bw, bh), alg in RESAMPLED:
            ds = gdal.OpenEx(str(path), open_options=[f"NUM_THREADS={threads}"])
            band = ds.GetRasterBand(1)
            got, messages = [], []
            blocks = decoded_superblocks(
                lambda: got.append(band.ReadAsArray(x, y, w, h, buf_xsize=bw, buf_ysize=bh, resample_alg=alg)),
                messages)
            expected = mem.GetRasterBand(1).ReadAsArray(x, y, w, h, buf_xsize=bw, buf_ysize=bh, resample_alg=alg)
            np.testing.assert_array_equal(got[0], expected)
            if cache_mb == 64:
                assert sorted(blocks) == [(c, r) for c in range(x // 512, (x + w - 1) // 512 + 1)
                                          for r in range(y // 512, (y + h - 1) // 512 + 1)]
                assert not any("RYK: decoding block (" in m for m in messages), messages
    finally:
        gdal.SetCacheMax(old_cache)



@pytest.mark.parametrize("threads", ["1", "ALL_CPUS"])
def test_statistics_walk_the_blocks_in_runs(three_by_three, threads):
    """GDAL's statistics read block after block in row-major order: after the first block, the rest of each
    block row decodes as one run on the workers with the next run ahead, each block once. The statistics,
    histogram and checksum equal those of the same pixels held in memory."""
    path, whole = three_by_three
    mem = gdal.GetDriverByName("MEM").Create("", 1100, 1300, 1, gdal.GDT_Float64)
    mem.GetRasterBand(1).SetNoDataValue(math.nan)
    mem.GetRasterBand(1).WriteArray(whole)
    expected = mem.GetRasterBand(1).ComputeStatistics(False)
    ds = gdal.OpenEx(str(path), open_options=[f"NUM_THREADS={threads}"])
    band = ds.GetRasterBand(1)
    stats, messages = [], []
    blocks = decoded_superblocks(lambda: stats.append(band.ComputeStatistics(False)), messages)
    assert sorted(blocks) == [(c, r) for c in range(3) for r in range(3)]
    assert [m for m in messages if "RYK: decoding block (" in m] == ["RYK: decoding block (0, 0)"], messages
    assert stats[0] == pytest.approx(expected, rel=1e-12)
    histogram = dict(min=400.0, max=900.0, buckets=50, include_out_of_range=1, approx_ok=0)
    assert band.GetHistogram(**histogram) == mem.GetRasterBand(1).GetHistogram(**histogram)
    assert band.Checksum() == mem.GetRasterBand(1).Checksum()

# (values, NoData value, precision, expected type): the smallest exact type of DATA_TYPE=AUTO.
AUTO_CASES = [
    ("int16", lambda t: t.round().astype(np.int16), -32768, 1.0, "Int16"),
    ("uint16", lambda t: (t.round() * 50).astype(np.float64), 65535, 1.0, "UInt16"),
    ("int32", lambda t: (t.round() * 200 - 110000).astype(np.float64), None, 1.0, "Int32"),
    ("int_precision_5", lambda t: t.astype(np.float32), None, 5.0, "Int16"),
    ("halves", lambda t: (t * 2).round().astype(np.float32) / 2, -9999, 0.5, "Float32"),
    ("hundredths", lambda t: t.astype(np.float32), None, 0.01, "Float64"),
    ("nan_nodata_integers", lambda t: holes(t.round().astype(np.float32), np.nan), np.nan, 1.0, "Float32"),
    ("nodata_out_of_int16", lambda t: t.round().astype(np.float32), -99999, 1.0, "Int32"),
]


@pytest.mark.parametrize("name,make,nodata,precision,expected", AUTO_CASES, ids=[c[0] for c in AUTO_CASES])
def test_auto_data_type_is_smallest_exact(tmp_path, name, make, nodata, precision, expected):
    data = make(terrain(90, 70))
    if nodata is not None and not (isinstance(nodata, float) and math.isnan(nodata)):
        data = holes(data, nodata)
    source = write_tif(tmp_path / "s.tif", data, nodata=nodata)
    path = tmp_path / "s.ryk"
    ryk.encode(str(source), str(path), precision=precision)
    ds = gdal.OpenEx(str(path), open_options=["DATA_TYPE=AUTO"])
    band = ds.GetRasterBand(1)
    assert gdal.GetDataTypeName(band.DataType) == expected
    full = gdal.Open(str(path)).ReadAsArray()
    np.testing.assert_array_equal(band.ReadAsArray().astype(np.float64), full)
    if nodata is not None:
        assert band.GetNoDataValue() == pytest.approx(nodata, nan_ok=True)


def test_overviews_through_external_ovr(tmp_path):
    source = write_tif(tmp_path / "s.tif", terrain(800, 600).round().astype(np.int16), nodata=-32768)
    path = tmp_path / "s.ryk"
    ryk.encode(str(source), str(path))
    p = run_gdal("gdaladdo", "-ro", "-r", "average", path, 2, 4)
    assert p.returncode == 0, p.stderr
    assert (tmp_path / "s.ryk.ovr").exists()
    ds = gdal.Open(str(path))  # a band must not outlive its dataset in GDAL's bindings
    band = ds.GetRasterBand(1)
    assert band.GetOverviewCount() == 2
    overview = band.GetOverview(0).ReadAsArray()
    assert overview.shape == (300, 400)
    full = ryk.read(str(path))
    np.testing.assert_allclose(overview, full.reshape(300, 2, 400, 2).mean(axis=(1, 3)), atol=1e-9)


def test_gdalwarp_reprojects_from_ryk(tmp_path):
    source = write_tif(tmp_path / "s.tif", holes(terrain(700, 600).astype(np.float32), -9999.0), nodata=-9999.0,
                       epsg=32611, transform=(400000.0, 30.0, 0.0, 3800000.0, 0.0, -30.0))
    path = tmp_path / "s.ryk"
    ryk.encode(str(source), str(path), precision=0.1)
    out = tmp_path / "warped.tif"
    p = run_gdal("gdalwarp", "-q", "-t_srs", "EPSG:4326", "-r", "bilinear", path, out)
    assert p.returncode == 0, p.stderr
    warped = gdal.Open(str(out))
    assert osr.SpatialReference(warped.GetProjection()).GetAuthorityCode(None) == "4326"
    band = warped.GetRasterBand(1)
    assert band.GetNoDataValue() == -9999.0
    values = band.ReadAsArray()
    valid = values[values != -9999.0]
    src = ryk.read(str(path))
    src_valid = src[src != -9999.0]
    assert valid.size > 0.8 * src_valid.size
    assert src_valid.min() - 1e-9 <= valid.min() and valid.max() <= src_valid.max() + 1e-9


def _corrupt(data: bytes, kind: str) -> bytes:
    info_offset = int.from_bytes(data[77:85], "little")  # index_offset of a header without WKT
    if kind == "truncated_index":
        return data[:-10]
    if kind == "truncated_header":
        return data[:40]
    if kind == "index_offset_past_end":
        return data[:77] + (len(data) + 1).to_bytes(8, "little") + data[85:]
    if kind == "context_model_99":
        return data[:75] + (99).to_bytes(2, "little") + data[77:]
    if kind == "flipped_payload_bit":
        b = bytearray(data)
        b[info_offset - 7] ^= 0x10
        return bytes(b)
    raise AssertionError(kind)


# (damage, the message GDAL must carry, whether opening already fails).
CORRUPT_CASES = [
    ("truncated_index", "Corrupt RYK: index exceeds file size", True),
    ("truncated_header", "Corrupt RYK: failed to read header", True),
    ("index_offset_past_end", "Corrupt RYK: index offset lies outside the file", True),
    ("context_model_99", "Corrupt RYK: invalid context model 99", True),
    ("flipped_payload_bit", "Corrupt RYK: block CRC32 mismatch", False),
]


@pytest.mark.parametrize("kind,message,at_open", CORRUPT_CASES, ids=[c[0] for c in CORRUPT_CASES])
def test_corrupt_files_fail_with_our_message(tmp_path, kind, message, at_open):
    source = write_tif(tmp_path / "s.tif", terrain(300, 200).round().astype(np.int16))
    good = tmp_path / "s.ryk"
    ryk.encode(str(source), str(good))
    bad = tmp_path / "bad.ryk"
    bad.write_bytes(_corrupt(good.read_bytes(), kind))

    p = run_gdal("gdal_translate", "-q", "-of", "GTiff", bad, tmp_path / "out.tif")
    assert p.returncode != 0 and f"ERROR 1: {message}" in p.stderr, p.stderr
    if at_open:
        with pytest.raises(RuntimeError, match=message):
            gdal.Open(str(bad))
    else:
        ds = gdal.Open(str(bad))
        with pytest.raises(RuntimeError, match=message):
            ds.GetRasterBand(1).ReadAsArray()


def test_update_access_and_bad_open_options_are_refused(tmp_path):
    source = write_tif(tmp_path / "s.tif", terrain(64, 64).round().astype(np.int16))
    path = tmp_path / "s.ryk"
    ryk.encode(str(source), str(path))
    with pytest.raises(RuntimeError, match="read-only: update access is not supported"):
        gdal.Open(str(path), gdal.GA_Update)
    for option, message in [("DATA_TYPE=Int8", "DATA_TYPE must be FLOAT64 or AUTO"),
                            ("NUM_THREADS=0", "NUM_THREADS must be a positive integer or ALL_CPUS")]:
        with pytest.raises(RuntimeError, match=message):
            gdal.OpenEx(str(path), open_options=[option])


def test_reads_from_gdal_virtual_file_systems(tmp_path):
    source = write_tif(tmp_path / "s.tif", terrain(600, 520).round().astype(np.int16), nodata=-32768)
    path = tmp_path / "s.ryk"
    ryk.encode(str(source), str(path))
    gdal.FileFromMemBuffer("/vsimem/s.ryk", path.read_bytes())
    try:
        np.testing.assert_array_equal(gdal.Open("/vsimem/s.ryk").ReadAsArray(), ryk.read(str(path)))
    finally:
        gdal.Unlink("/vsimem/s.ryk")


def test_real_dem_reads_through_gdal(tmp_path):
    source = dem("lidar_slovenia_1m_float32.tif")
    path = tmp_path / "slovenia.ryk"
    ryk.encode(str(source), str(path), precision=0.01)
    ds = gdal.Open(str(path))
    got = ds.ReadAsArray()
    np.testing.assert_array_equal(got, ryk.read(str(path)))
    original = gdal.Open(str(source)).ReadAsArray().astype(np.float64)
    valid = ~np.isnan(original)
    assert np.array_equal(np.isnan(got), ~valid)
    assert np.abs(got[valid] - original[valid]).max() <= 0.005 + 1e-9


CLI = Path(os.environ.get("RYK_CLI", ROOT / "build" / "tools" / "cli" / "ryk"))


def ryk_encode(source, out, *args):
    """`ryk encode` itself, the reference CreateCopy must match byte for byte."""
    if not CLI.exists():
        pytest.skip(f"the ryk program is not built at {CLI} (set RYK_CLI)")
    p = subprocess.run([str(CLI), "encode", "-q", str(source), str(out), *map(str, args)], capture_output=True,
                       text=True, timeout=300)
    assert p.returncode == 0, p.stderr


# Creation options and the `ryk encode` arguments that must give the same bytes
# (no CONTEXT and no --context: both choose compact for the predictor pipeline).
CREATE_CASES = [
    (["PRECISION=0.01"], ["--precision", "0.01"]),
    (["PRECISION=2", "PIPELINE=wavelet", "NUM_THREADS=1"], ["--precision", "2", "--pipeline", "wavelet"]),
    (["PRECISION=0.1", "CONTEXT=extended", "QUADTREE=NO", "NUM_THREADS=2"],
     ["--precision", "0.1", "--context", "extended", "--no-quadtree"]),
    (["PRECISION=0.05", "CONTEXT=simple"], ["--precision", "0.05", "--context", "simple"]),
    (["PRECISION=0.01", "TUNE=fast"], ["--precision", "0.01", "--tune", "fast"]),
    (["PRECISION=0.01", "TUNE=small"], ["--precision", "0.01", "--tune", "small"]),
]


@pytest.mark.parametrize("creation,arguments", CREATE_CASES,
                         ids=["default_context", "wavelet", "extended_fixed_blocks", "simple", "tune_fast",
                              "tune_small"])
def test_translate_to_ryk_equals_ryk_encode(tmp_path, creation, arguments):
    source = dem("marsh_tidal_2m_float32.tif")  # float, NoData 999, no projection
    out, ref = tmp_path / "gdal.ryk", tmp_path / "ryk.ryk"
    options = [a for option in creation for a in ("-co", option)]
    p = run_gdal("gdal_translate", "-q", "-of", "RYK", *options, source, out)
    assert p.returncode == 0, p.stderr
    ryk_encode(source, ref, *arguments)
    assert out.read_bytes() == ref.read_bytes()


def test_translate_to_ryk_keeps_elevations_within_half_a_step(tmp_path):
    source = dem("lidar_slovenia_1m_float32.tif")  # float, NaN NoData, a projection
    out = tmp_path / "s.ryk"
    p = run_gdal("gdal_translate", "-q", "-of", "RYK", "-co", "PRECISION=0.01", source, out)
    assert p.returncode == 0, p.stderr
    ref = tmp_path / "ref.ryk"
    ryk_encode(source, ref, "--precision", "0.01")
    assert out.read_bytes() == ref.read_bytes()
    original = gdal.Open(str(source)).ReadAsArray().astype(np.float64)
    ds = gdal.Open(str(out))
    decoded = ds.ReadAsArray()
    valid = ~np.isnan(original)
    np.testing.assert_array_equal(np.isnan(decoded), ~valid)
    assert np.abs(decoded[valid] - original[valid]).max() <= 0.005 * (1 + 1e-9)
    assert ds.GetSpatialRef().IsSame(gdal.Open(str(source)).GetSpatialRef())


def test_create_copy_from_memory_reports_progress_and_honours_cancel(tmp_path):
    data = holes(terrain(1100, 600).astype(np.float32), -1.0)
    mem = gdal.GetDriverByName("MEM").Create("", 1100, 600, 1, gdal.GDT_Float32)
    mem.SetGeoTransform((0.0, 2.0, 0.0, 0.0, 0.0, -2.0))
    mem.GetRasterBand(1).SetNoDataValue(-1.0)
    mem.GetRasterBand(1).WriteArray(data)
    driver = gdal.GetDriverByName("RYK")

    seen = []
    out = tmp_path / "m.ryk"
    ds = driver.CreateCopy(str(out), mem, options=["PRECISION=0.5"], callback=lambda f, *_: seen.append(f) or 1)
    assert seen[-1] == 1.0 and seen == sorted(seen) and len(seen) > 3
    steps = data.astype(np.float64) * 2
    nearest = np.sign(steps) * np.floor(np.abs(steps) + 0.5) / 2  # ties away from zero
    np.testing.assert_array_equal(ds.ReadAsArray(), np.where(data == -1.0, -1.0, nearest))
    ds = None
    # Streamed from the MEM dataset into the file, or coded in memory for a
    # GDAL virtual file: the bytes encode_array gives for the same samples.
    expected = ryk.encode_array(data, 0.5, nodata=-1.0, transform=(0.0, 2.0, 0.0, 0.0, 0.0, -2.0), context="compact")
    assert out.read_bytes() == expected
    try:
        assert driver.CreateCopy("/vsimem/m.ryk", mem, options=["PRECISION=0.5"]) is not None
        handle = gdal.VSIFOpenL("/vsimem/m.ryk", "rb")
        size = gdal.VSIStatL("/vsimem/m.ryk").size
        assert gdal.VSIFReadL(1, size, handle) == expected
        gdal.VSIFCloseL(handle)
    finally:
        gdal.Unlink("/vsimem/m.ryk")

    for stop_at in (0.05, 0.5):  # while reading the source, and while coding
        cancelled = tmp_path / f"cancelled_{stop_at}.ryk"
        with pytest.raises(RuntimeError, match="User terminated"):
            driver.CreateCopy(str(cancelled), mem, options=["PRECISION=0.5", "NUM_THREADS=1"],
                              callback=lambda f, *_: 0 if f >= stop_at else 1)
        assert not cancelled.exists()


@pytest.mark.parametrize("option,message", [
    ("PRECISION=0", "precision must be > 0"),
    ("PRECISION=abc", "PRECISION must be a number, not 'abc'"),
    ("PIPELINE=jpeg", "PIPELINE must be predictor or wavelet"),
    ("CONTEXT=huge", "CONTEXT must be simple, extended or compact"),
    ("TUNE=quick", "TUNE must be balanced, small or fast"),
    ("NUM_THREADS=-2", "NUM_THREADS must be a positive integer or ALL_CPUS"),
])
def test_bad_creation_options_fail_before_writing(tmp_path, option, message):
    source = write_tif(tmp_path / "s.tif", terrain(64, 64).astype(np.float32))
    out = tmp_path / "bad.ryk"
    p = run_gdal("gdal_translate", "-q", "-of", "RYK", "-co", option, "-co", "PIPELINE=wavelet"
                 if option.startswith("PRECISION=0") else "QUADTREE=YES", source, out)
    assert p.returncode != 0 and message in p.stderr, p.stderr
    assert not out.exists()


def test_format_documents_the_options():
    p = run_gdal("gdalinfo", "--format", "RYK")
    assert p.returncode == 0
    for name in ("PRECISION", "PIPELINE", "CONTEXT", "TUNE", "QUADTREE", "NUM_THREADS", "DATA_TYPE"):
        assert f'name="{name}"' in p.stdout, name
    assert "Supports: CreateCopy()" in p.stdout


def test_install_puts_the_plugin_where_ryk_gdal_plugin_dir_finds_it(tmp_path):
    """cmake --install lays out <prefix>/lib/gdalplugins/gdal_RYK.so; the installed
    `ryk gdal-plugin-dir` prints that directory, and GDAL loads the driver from it."""
    build = ROOT / "build"
    if shutil.which("cmake") is None or not (build / "cmake_install.cmake").exists():
        pytest.skip(f"no configured CMake build in {build} to install from")
    prefix = tmp_path / "prefix"
    p = subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)], capture_output=True, text=True,
                       timeout=300)
    assert p.returncode == 0, p.stderr
    assert (prefix / "lib" / "gdalplugins" / "gdal_RYK.so").exists()
    if not (prefix / "bin" / "ryk").exists():
        pytest.skip("the ryk program is not part of this build")
    p = subprocess.run([str(prefix / "bin" / "ryk"), "gdal-plugin-dir"], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0 and p.stdout.strip() == str((prefix / "lib" / "gdalplugins").resolve())
    p = subprocess.run(["gdalinfo", "--format", "RYK"], capture_output=True, text=True, timeout=60,
                       env={**os.environ, "GDAL_DRIVER_PATH": p.stdout.strip()})
    assert p.returncode == 0 and "Terrain raster (.ryk)" in p.stdout


# --- Files served over HTTP, and the overviews and value ranges they carry -------------------

@pytest.fixture(scope="module")
def served_dem(tmp_path_factory):
    """A compact file with overviews (4100 x 4100, four levels), served on 127.0.0.1 with ranges."""
    import threading
    from ryk.serve import RangeServer

    root = tmp_path_factory.mktemp("served")
    data = terrain(4100, 4100, seed=5)
    (root / "dem.ryk").write_bytes(ryk.encode_array(data, 0.1, context="compact", overviews=True))
    server = RangeServer(root)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server, root
    server.shutdown()
    server.server_close()


def remote_copy(served_dem, name):
    """A copy under its own name (GDAL caches what it fetched per URL), and its /vsicurl/ path."""
    server, root = served_dem
    shutil.copyfile(root / "dem.ryk", root / name)
    return f"/vsicurl/{server.url}/{name}", root / name


def run_remote(*args):
    return subprocess.run([*map(str, args)], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "GDAL_DRIVER_PATH": str(PLUGIN_DIR),
                               "GDAL_DISABLE_READDIR_ON_OPEN": "EMPTY_DIR"})


def directory_bytes(path):
    """The first 16 KiB and everything from the index on: what opening reads."""
    info = ryk.info(path)
    return min(16384, path.stat().st_size) + path.stat().st_size - info.index_offset


@pytest.mark.parametrize("args", [["gdalinfo"], ["gdalinfo", "-mm"], ["gdalinfo", "-oo", "DATA_TYPE=AUTO"]],
                         ids=["info", "min-max", "auto-type"])
def test_gdalinfo_of_a_remote_file_reads_only_the_directory(served_dem, args):
    server, _ = served_dem
    url, local = remote_copy(served_dem, f"info-{len(args)}-{args[-1][-4:]}.ryk")
    server.reset_counts()
    p = run_remote(*args, url)
    assert p.returncode == 0, p.stderr
    assert server.requests <= 3
    assert server.bytes_sent <= directory_bytes(local) + 16384
    assert "Overviews: 2050x2050, 1025x1025, 513x513, 257x257" in p.stdout
    if "-mm" in args:
        values, mask = ryk.read_quantized(local)
        lo, hi = values[mask == 0].min() * 0.1, values[mask == 0].max() * 0.1
        assert f"Computed Min/Max={lo:.3f},{hi:.3f}" in p.stdout
    if "DATA_TYPE=AUTO" in args:
        assert "Type=Float64" in p.stdout


def test_a_zoomed_out_remote_view_reads_the_overview(served_dem, tmp_path):
    server, _ = served_dem
    url, local = remote_copy(served_dem, "zoom.ryk")
    server.reset_counts()
    out = tmp_path / "small.tif"
    p = run_remote("gdal_translate", "-q", "-outsize", "6.25%", "6.25%", url, out)
    assert p.returncode == 0, p.stderr
    assert server.bytes_sent <= 0.05 * local.stat().st_size
    small = gdal.Open(str(out)).ReadAsArray()
    assert small.shape == (256, 256)
    # Sampled from the 257 x 257 level: every value is one of its values.
    assert np.isin(small, ryk.read(local, overview=3)).all()


def test_a_remote_window_reads_its_blocks_only(served_dem, tmp_path):
    server, _ = served_dem
    url, local = remote_copy(served_dem, "window.ryk")
    blocks = [b for b in ryk.blocks(local) if b.x == 512 and b.y == 0]
    server.reset_counts()
    out = tmp_path / "w.tif"
    p = run_remote("gdal_translate", "-q", "-srcwin", 600, 100, 256, 256, url, out)
    assert p.returncode == 0, p.stderr
    assert server.bytes_sent <= directory_bytes(local) + 1.25 * sum(b.size for b in blocks) + 2 * 16384
    np.testing.assert_array_equal(gdal.Open(str(out)).ReadAsArray(), ryk.read(local, (600, 100, 256, 256)))


def test_overview_bands_hold_the_files_levels(tmp_path):
    path = tmp_path / "o.ryk"
    path.write_bytes(ryk.encode_array(terrain(1100, 1300), 0.5, nodata=-1.0, context="compact", overviews=True))
    ds = gdal.Open(str(path))
    band = ds.GetRasterBand(1)
    assert band.GetOverviewCount() == 2
    for level in range(2):
        overview = band.GetOverview(level)
        np.testing.assert_array_equal(overview.ReadAsArray(), ryk.read(path, overview=level))
        assert overview.GetNoDataValue() == -1.0
    assert band.GetOverview(2) is None


def test_a_file_changed_after_opening_fails_its_checksum(tmp_path):
    path = tmp_path / "c.ryk"
    data = bytearray(ryk.encode_array(terrain(600, 700), 0.5, context="compact"))
    path.write_bytes(data)
    ds = gdal.Open(str(path))
    block = next(b for b in ryk.blocks(path) if b.x == 512)
    data[block.offset + block.size // 2] ^= 0x5A
    path.write_bytes(data)
    with pytest.raises(RuntimeError, match="Corrupt RYK: block CRC32 mismatch"):
        ds.GetRasterBand(1).ReadAsArray(512, 0, 80, 100)
