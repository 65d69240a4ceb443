"""encode_array and decode_array: rasters and .ryk content held in memory, against the file functions."""
import json
import shutil
import subprocess

import numpy as np
import pytest

import ryk
from conftest import dem

# Every shared DEM at its natural precision, two in the other coding modes.
DEMS = [
    ("srtm3_alps_n47e009.tif", 1.0, {}),
    ("srtm1_bigtujunga_utm11n.tif", 1.0, {"pipeline": "wavelet"}),
    ("srtm3_fortworth_tx.tif", 1.0, {"context": "extended", "disable_quadtree": True}),
    ("lidar_slovenia_1m_float32.tif", 0.01, {}),
    ("lidar_slovenia_1m_float32.tif", 0.01, {"context": "compact"}),
    ("marsh_tidal_2m_float32.tif", 0.01, {}),
    ("lidar_gully_3m_float32.tif", 0.01, {}),
    ("terrainrgb_fuji_z10_float32.tif", 0.1, {}),
]


def source_samples(path, tmp_path):
    """Band 1 of a raster exactly as stored, through GDAL's own gdal_translate (raw ENVI)."""
    if shutil.which("gdal_translate") is None:
        pytest.skip("gdal_translate (GDAL's tools) is not installed")
    raw = tmp_path / "samples.bin"
    subprocess.run(["gdal_translate", "-q", "-of", "ENVI", "-b", "1", str(path), str(raw)], check=True)
    band = json.loads(subprocess.run(["gdalinfo", "-json", str(path)], check=True, capture_output=True,
                                     text=True).stdout)["bands"][0]
    dtype = {"Int16": "<i2", "UInt16": "<u2", "Int32": "<i4", "Float32": "<f4", "Float64": "<f8"}[band["type"]]
    width, height = json.loads(subprocess.run(["gdalinfo", "-json", str(path)], check=True, capture_output=True,
                                              text=True).stdout)["size"]
    return np.fromfile(raw, dtype=dtype).reshape(height, width)


@pytest.mark.parametrize("name, precision, options", DEMS,
                         ids=[d[0].split(".")[0] + "".join(f"-{v}" for v in d[2].values()) for d in DEMS])
def test_encode_array_writes_the_bytes_of_encode(tmp_path, name, precision, options):
    path = dem(name)
    out = tmp_path / "file.ryk"
    ryk.encode(path, out, precision, num_threads=2, **options)
    info = ryk.info(out)  # the georeferencing encode read through GDAL
    samples = source_samples(path, tmp_path)
    data = ryk.encode_array(samples, precision, nodata=info.nodata_value, transform=info.transform,
                            crs_wkt=info.wkt_projection, num_threads=2, **options)
    assert data == out.read_bytes()

    # Decoding the bytes gives what reading the file gives, whole and a region past the edge.
    assert np.array_equal(ryk.decode_array(data), ryk.read(out), equal_nan=True)
    region = (max(0, info.width - 300), max(0, info.height - 200), 400, 300)
    assert np.array_equal(ryk.decode_array(bytearray(data), region, 1), ryk.read(out, region), equal_nan=True)


@pytest.fixture
def terrain():
    y, x = np.mgrid[0:130, 0:170]
    return 500.0 + 40.0 * np.sin(x / 13.0) * np.cos(y / 9.0) + 0.25 * x


def test_any_integer_or_float_array_and_layout(terrain):
    rounded = np.round(terrain)
    reference = ryk.encode_array(np.ascontiguousarray(rounded, dtype=np.float64))
    for dtype in (np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64, np.float16, np.float32):
        values = rounded.astype(dtype)
        assert ryk.encode_array(values) == ryk.encode_array(values.astype(np.float64)), dtype
    assert ryk.encode_array(rounded.astype(np.int16)) == reference
    # Views: transposed, strided, Fortran order and read-only arrays encode their logical samples.
    assert ryk.encode_array(rounded.T) == ryk.encode_array(np.ascontiguousarray(rounded.T))
    assert ryk.encode_array(rounded[::2, 1::3]) == ryk.encode_array(np.ascontiguousarray(rounded[::2, 1::3]))
    assert ryk.encode_array(np.asfortranarray(rounded)) == reference
    frozen = rounded.copy()
    frozen.flags.writeable = False
    assert ryk.encode_array(frozen) == reference
    assert ryk.encode_array(rounded.astype(">f8")) == reference  # byte-swapped
    small = np.array([[0, 255], [7, 8]], dtype=np.uint8)
    assert np.array_equal(ryk.decode_array(ryk.encode_array(small)), small)

    for bad in (np.zeros((4, 4), dtype=bool), np.zeros((4, 4), dtype=np.complex64), np.zeros((2, 3, 4)),
                np.zeros(5), [[1.0, 2.0], [3.0, 4.0]], np.ma.masked_equal(rounded, rounded[0, 0])):
        with pytest.raises(TypeError):
            ryk.encode_array(bad)


def test_georeferencing_is_stored_as_given(tmp_path, terrain):
    wkt = 'LOCAL_CS["anywhere"]'
    gdal_order = (1000.0, 2.0, 0.1, 5000.0, -0.2, -2.0)
    a = ryk.encode_array(terrain, 0.01, nodata=-9999.0, transform=gdal_order, crs_wkt=wkt, context="extended")
    path = tmp_path / "a.ryk"
    path.write_bytes(a)
    info = ryk.info(path)
    t = info.transform
    assert (t.origin_x, t.pixel_width, t.rotation_x, t.origin_y, t.rotation_y, t.pixel_height) == gdal_order
    assert (info.wkt_projection, info.nodata_value, info.precision, info.context_model) == (wkt, -9999.0, 0.01, 1)
    # A GeoTransform read from a file, and a list, are taken as well.
    assert ryk.encode_array(terrain, 0.01, nodata=-9999.0, transform=t, crs_wkt=wkt, context="extended") == a
    assert ryk.encode_array(terrain, 0.01, nodata=-9999.0, transform=list(gdal_order), crs_wkt=wkt,
                            context="extended") == a
    with pytest.raises(TypeError):
        ryk.encode_array(terrain, 0.01, transform=(1.0, 2.0, 3.0))
    with pytest.raises(TypeError):
        ryk.encode_array(terrain, 0.01, -9999.0)  # everything after precision is keyword-only


def test_nodata_nan_and_rules_of_encode(terrain):
    holes = terrain.copy()
    holes[3, 4] = np.nan
    holes[10, 10] = -9999.0
    holes[20, 30] = np.inf
    data = ryk.encode_array(holes, 0.1, nodata=-9999.0)
    back = ryk.decode_array(data)
    assert back[10, 10] == -9999.0
    assert back[3, 4] == -9999.0 and back[20, 30] == -9999.0  # NaN and infinity become NoData
    valid = np.isfinite(holes) & (holes != -9999.0)
    assert np.max(np.abs(back[valid] - holes[valid])) <= 0.05 + 1e-9
    # Without a NoData value, NaN becomes the file's NoData value.
    back = ryk.decode_array(ryk.encode_array(holes, 0.1))
    assert np.isnan(back[3, 4]) and np.isnan(back[20, 30]) and back[10, 10] == pytest.approx(-9999.0)

    for kwargs, message in [({"precision": 0}, "precision must be > 0"),
                            ({"pipeline": "wavelet", "precision": 0.5}, "wavelet pipeline requires precision >= 1.0"),
                            ({"context": "Simple"}, "context must be 'simple', 'extended' or 'compact'")]:
        with pytest.raises(ValueError) as err:
            ryk.encode_array(terrain, **kwargs)
        assert str(err.value) == message
    huge = terrain.copy()
    huge[1, 2] = 1e12
    with pytest.raises(ValueError):
        ryk.encode_array(huge, 0.01)


def test_decode_array_takes_any_bytes_like_and_reports_corruption(terrain):
    data = ryk.encode_array(terrain, 0.5)
    expected = ryk.decode_array(data)
    for view in (bytearray(data), memoryview(data), np.frombuffer(data, dtype=np.uint8)):
        assert np.array_equal(ryk.decode_array(view), expected)
    assert np.array_equal(ryk.decode_array(data, (5, 6, 7, 8)), expected[6:14, 5:12])
    assert ryk.decode_array(data, dtype=np.float32).dtype == np.float32

    for bad, message in [(b"", "Corrupt RYK: failed to read magic"), (b"XYZ\0" + data[4:], "Invalid RYK magic signature"),
                         (data[:-7], "Corrupt RYK: index exceeds file size")]:
        with pytest.raises(ryk.CorruptFileError) as err:
            ryk.decode_array(bad)
        assert str(err.value) == message
    with pytest.raises(TypeError):
        ryk.decode_array("not bytes")
    with pytest.raises(ValueError, match="^region must specify both width and height"):
        ryk.decode_array(data, (0, 0, 5, 0))
