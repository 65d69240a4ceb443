"""The pieces of a distributed compact encode: stripes coded apart, pickled, assembled in any order."""
import pickle

import pytest

import ryk
from ryk import _ryk
from conftest import dem


def test_stripes_assembled_out_of_order_equal_the_encode(tmp_path):
    src = dem("lidar_slovenia_1m_float32.tif")
    ryk.encode(str(src), str(tmp_path / "whole.ryk"), precision=0.01, context="compact")
    writer = _ryk._StripeWriter(src, tmp_path / "stripes.ryk", precision=0.01)
    assert writer.stripe_count == 2
    stripes = [pickle.loads(pickle.dumps(b)) for b in _ryk._encode_stripes(src, 0, 2, precision=0.01, num_threads=1)]
    for stripe in reversed(stripes):
        writer.write(stripe)
    assert not (tmp_path / "stripes.ryk").exists()
    result = writer.finish()
    assert (tmp_path / "stripes.ryk").read_bytes() == (tmp_path / "whole.ryk").read_bytes()
    assert result.output_bytes == (tmp_path / "whole.ryk").stat().st_size


def test_stripes_errors(tmp_path):
    src = dem("srtm3_fortworth_tx.tif")
    with pytest.raises(ValueError, match="does not fit in a 32-bit integer at precision 1e-09"):
        _ryk._encode_stripes(src, 0, 1, precision=1e-9)
    with pytest.raises(ValueError, match="lie outside the raster"):
        _ryk._encode_stripes(src, 1, 1)
    writer = _ryk._StripeWriter(src, tmp_path / "o.ryk")
    with pytest.raises(RuntimeError, match="^Incomplete encode: 0 of 1 stripes written$"):
        writer.finish()
    del writer
    assert list(tmp_path.iterdir()) == []
