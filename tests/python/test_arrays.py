"""ryk.read and ryk.read_quantized: decoding straight to NumPy."""
import math

import numpy as np
import pytest

import ryk
from conftest import write_asc


@pytest.fixture
def coded(tmp_path, terrain_asc):
    out = tmp_path / "t.ryk"
    ryk.encode(str(terrain_asc), str(out), precision=0.01)
    return out


def test_read_matches_quantized_values_and_nodata(coded):
    elevations = ryk.read(str(coded))
    values, mask = ryk.read_quantized(str(coded))
    assert elevations.shape == values.shape == mask.shape == (200, 300)
    assert (elevations.dtype, values.dtype, mask.dtype) == (np.float64, np.int32, np.uint8)
    assert mask.sum() > 0
    assert np.all(elevations[mask == 1] == -9999.0)
    assert np.array_equal(elevations[mask == 0], values[mask == 0] * 0.01)
    # The arrays own the decoded buffers: no copy, and they outlive everything else.
    assert not elevations.flags["OWNDATA"] and elevations.base is not None
    del values
    assert mask.sum() > 0


def test_regions_are_crops_and_nodata_past_the_edge(tmp_path, coded):
    full = ryk.read(str(coded))
    assert np.array_equal(ryk.read(str(coded), region=(37, 11, 50, 60)), full[11:71, 37:87])
    past = ryk.read(str(coded), region=[290, 195, 20, 10])
    assert np.array_equal(past[:5, :10], full[195:, 290:])
    assert np.all(past[5:, :] == -9999.0) and np.all(past[:, 10:] == -9999.0)
    values, mask = ryk.read_quantized(str(coded), (290, 195, 20, 10), 1)
    assert not mask[:5, :10].any() and mask[5:, :].all() and mask[:, 10:].all()

    # Without a NoData value in the file, the pixels past the edge are NaN.
    plain = write_asc(tmp_path / "plain.asc", [[float(x + y) for x in range(40)] for y in range(30)])
    ryk.encode(str(plain), str(tmp_path / "plain.ryk"))
    assert ryk.info(str(tmp_path / "plain.ryk")).nodata_value is None
    past = ryk.read(str(tmp_path / "plain.ryk"), region=(35, 25, 10, 10))
    assert np.array_equal(np.isnan(past), np.add.outer(np.arange(10) >= 5, np.arange(10) >= 5))

    for region in [(300, 0, 5, 5), (0, 200, 1, 1), (4000, 4000, 2, 2)]:
        with pytest.raises(ValueError, match=r"^region \(.*\) lies outside the 300 x 200 grid$"):
            ryk.read(str(coded), region=region)
        with pytest.raises(ValueError, match="lies outside"):
            ryk.decode(str(coded), str(tmp_path / "none.tif"), region=region)
    assert not (tmp_path / "none.tif").exists()


def test_read_errors_as_decode(tmp_path, coded):
    with pytest.raises(ValueError, match="^region must specify both width and height"):
        ryk.read(str(coded), region=(0, 0, 0, 5))
    with pytest.raises(TypeError):
        ryk.read_quantized(str(coded), region=(0, 0, -1, 5))
    with pytest.raises(RuntimeError, match="^Failed to open file for reading: "):
        ryk.read(str(tmp_path / "missing.ryk"))


def test_nan_nodata_reads_as_nan(tmp_path):
    from conftest import dem
    src = dem("lidar_slovenia_1m_float32.tif")
    out = tmp_path / "s.ryk"
    ryk.encode(str(src), str(out), precision=0.01)
    assert math.isnan(ryk.info(str(out)).nodata_value)
    elevations = ryk.read(str(out))
    _, mask = ryk.read_quantized(str(out))
    assert int(mask.sum()) == 500
    assert np.array_equal(np.isnan(elevations), mask == 1)
