"""ryk.read and ryk.read_quantized: decoding straight to NumPy."""
import math

import numpy as np
import pytest

import ryk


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


def test_regions_are_crops_and_zero_past_the_edge(coded):
    full = ryk.read(str(coded))
    assert np.array_equal(ryk.read(str(coded), region=(37, 11, 50, 60)), full[11:71, 37:87])
    past = ryk.read(str(coded), region=[290, 195, 20, 10])
    assert np.array_equal(past[:5, :10], full[195:, 290:])
    assert not past[5:, :].any() and not past[:, 10:].any()
    values, mask = ryk.read_quantized(str(coded), (0, 0, 1, 1), 1)
    assert values.shape == (1, 1)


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
