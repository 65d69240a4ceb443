"""Output sample types: accepted only when every value fits within half a precision step, checked in that type."""
import json
import shutil
import subprocess

import numpy as np
import pytest

import ryk


def coded(values, precision=1.0, nodata=None):
    return ryk.encode_array(np.array(values, dtype=np.float64), precision, nodata=nodata)


# (values, precision, NoData, type, None when accepted or the start of the ValueError)
CASES = [
    ([[-32768, 32767]], 1.0, None, "int16", None),
    ([[-32768, 32768]], 1.0, None, "int16", "value 32768 at row 0, column 1 does not fit Int16"),
    ([[0, -32769]], 1.0, None, "int16", "value -32769 at row 0, column 1 does not fit Int16"),
    ([[0, 65535]], 1.0, None, "uint16", None),
    ([[5, -1]], 1.0, None, "uint16", "value -1 at row 0, column 1 does not fit UInt16"),
    ([[2147483647, -2147483648]], 1.0, None, "int32", None),
    ([[7.5, 10]], 2.5, None, "int16", None),                 # 7.5 -> 8 is within 1.25
    ([[1, 1.5]], 0.5, None, "int16", "value 1.5 at row 0, column 1 does not fit Int16 within half a precision step (0.25)"),
    ([[12345.67]], 0.01, None, "float32", None),              # float32 keeps it within 0.005
    ([[1234567.89]], 0.01, None, "float32", "value 1234567.89 at row 0, column 0 does not fit Float32"),
    ([[1, -9999]], 1.0, -9999.0, "int16", None),
    ([[1, -9999]], 1.0, -9999.0, "uint16", "NoData value -9999 cannot be stored exactly as UInt16"),
    ([[1, 70000]], 1.0, 70000.0, "int16", "NoData value 70000 cannot be stored exactly as Int16"),
    ([[1, np.nan]], 1.0, None, "int16", "NoData value nan cannot be stored exactly as Int16"),
    ([[1, np.nan]], 1.0, None, "float32", None),
    ([[1e300]], 1e295, None, "float32", "value 1e+300 at row 0, column 0 does not fit Float32"),
]


@pytest.mark.parametrize("values, precision, nodata, dtype, error", CASES)
def test_types_accept_and_refuse_at_their_bounds(tmp_path, values, precision, nodata, dtype, error):
    data = coded(values, precision, nodata)
    path = tmp_path / "v.ryk"
    path.write_bytes(data)
    reference = ryk.read(path)
    if error is None:
        got = ryk.read(path, dtype=dtype)
        assert got.dtype == np.dtype(dtype)
        assert np.array_equal(ryk.decode_array(data, dtype=dtype), got, equal_nan=True)
        finite = np.isfinite(reference)
        assert np.all(np.abs(got[finite].astype(np.float64) - reference[finite]) <= precision / 2)
        assert np.array_equal(np.isnan(got), np.isnan(reference))
        ryk.decode(path, tmp_path / "v.tif", dtype=dtype)
        assert (tmp_path / "v.tif").exists()
    else:
        for call in (lambda: ryk.read(path, dtype=dtype), lambda: ryk.decode_array(data, dtype=dtype),
                     lambda: ryk.decode(path, tmp_path / "v.tif", dtype=dtype)):
            with pytest.raises(ValueError) as err:
                call()
            assert str(err.value).startswith(error), str(err.value)
        assert not (tmp_path / "v.tif").exists()  # refused before the GeoTIFF is created


def test_dtype_spellings(tmp_path):
    data = coded([[1, 2], [3, 4]])
    for spelling in (np.int16, "int16", "Int16", np.dtype("<i2"), "i2"):
        assert ryk.decode_array(data, dtype=spelling).dtype == np.int16, spelling
    assert ryk.decode_array(data).dtype == ryk.decode_array(data, dtype="Float64").dtype == np.float64
    with pytest.raises(ValueError, match="^dtype must be int16, uint16, int32, float32 or float64"):
        ryk.decode_array(data, dtype=np.int8)
    with pytest.raises(TypeError):
        ryk.decode_array(data, dtype="no such type")


def test_geotiff_of_the_requested_type_round_trips(tmp_path):
    if shutil.which("gdalinfo") is None:
        pytest.skip("gdalinfo (GDAL's tools) is not installed")
    y, x = np.mgrid[0:70, 0:90]
    heights = np.round(300 + 50 * np.sin(x / 7.0) + y)
    heights[5, 5] = -32768
    path = tmp_path / "h.ryk"
    path.write_bytes(ryk.encode_array(heights.astype(np.int16), nodata=-32768.0, transform=(0, 30, 0, 0, 0, -30)))
    tif = tmp_path / "h.tif"
    ryk.decode(path, tif, dtype="int16")
    band = json.loads(subprocess.run(["gdalinfo", "-json", str(tif)], capture_output=True, text=True,
                                     check=True).stdout)["bands"][0]
    assert (band["type"], band["noDataValue"]) == ("Int16", -32768)
    again = tmp_path / "again.ryk"
    ryk.encode(tif, again)
    assert np.array_equal(ryk.read(again), ryk.read(path))
    assert ryk.verify(path, tif).passed


def _rough(height, width, seed=7):
    rng = np.random.default_rng(seed)
    return np.cumsum(np.cumsum(rng.integers(-3, 4, size=(height, width)), axis=0), axis=1).astype(np.float64) % 3000


# The workers convert each superblock on their own, several stripes at once: the
# error must still name the first misfit in row order, whichever finishes first.
# (placed (row, column) values over 40000, the row and column read must report)
MISFIT_ORDER = [
    ([(10, 3), (5, 1000)], (5, 1000)),     # a later superblock holds the earlier row
    ([(700, 20), (1000, 1050)], (700, 20)),  # none in the first stripe
    ([(511, 1099), (512, 0)], (511, 1099)),  # the last pixel of one stripe, the first of the next
]


@pytest.mark.parametrize("context", ["simple", "compact"])
def test_threads_give_the_same_elevations_and_the_first_misfit(tmp_path, context):
    data = _rough(1030, 1100)
    data[100:140, 600:700] = -9999.0
    path = tmp_path / "r.ryk"
    path.write_bytes(ryk.encode_array(data, 1.0, nodata=-9999.0, context=context))
    region = (1000, 900, 300, 200)  # reaches past the grid's right and bottom edges
    for dtype in (None, "int16", "int32", "float32"):
        one = ryk.read(path, num_threads=1, dtype=dtype)
        assert np.array_equal(one, ryk.read(path, num_threads=2, dtype=dtype))
        assert np.array_equal(one, ryk.read(path, num_threads=4, dtype=dtype))
        assert np.array_equal(one.astype(np.float64), np.where(data == -9999.0, -9999.0, data))
        part = ryk.read(path, region, num_threads=2, dtype=dtype)
        expected = np.full((200, 300), -9999.0)
        expected[:130, :100] = data[900:, 1000:]
        assert np.array_equal(part.astype(np.float64), expected)
    for placed, (row, column) in MISFIT_ORDER:
        bad = data.copy()
        for r, c in placed:
            bad[r, c] = 40000.0 + r
        path.write_bytes(ryk.encode_array(bad, 1.0, nodata=-9999.0, context=context))
        for threads in (1, 2, 3):
            with pytest.raises(ValueError, match=f"value {40000 + row} at row {row}, column {column} does not fit Int16"):
                ryk.read(path, num_threads=threads, dtype="int16")
