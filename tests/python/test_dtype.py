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
