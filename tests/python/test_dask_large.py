"""encode_large: one raster's stripes coded as tasks on a Dask cluster, assembled into one compact file."""
import os
from pathlib import Path

import numpy as np
import pytest

distributed = pytest.importorskip("distributed", reason="the dask extra is not installed (pip install '.[dask]')")

import ryk  # noqa: E402
from ryk import _dask_large  # noqa: E402
import ryk.dask  # noqa: E402


@pytest.fixture(scope="module")
def client():
    # Two one-thread workers in this process: the real scheduler, cheap to start.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as c:
        yield c


def write_flt(path: Path, values: np.ndarray) -> Path:
    """A Float32 EHdr raster without a NoData value."""
    values.astype("<f4").tofile(path.with_suffix(".flt"))
    path.with_suffix(".hdr").write_text(f"ncols {values.shape[1]}\nnrows {values.shape[0]}\nxllcorner 0\n"
                                        "yllcorner 0\ncellsize 1\nbyteorder LSBFIRST\n")
    return path.with_suffix(".flt")


@pytest.fixture(scope="module")
def tall(tmp_path_factory) -> Path:
    """1300 x 700: three stripes, NaN holes across stripe borders (so the header gains NaN NoData at the end)."""
    y, x = np.mgrid[0:1300, 0:700]
    values = 300 + 40 * np.sin(x / 31) * np.cos(y / 23) + 0.01 * x * y / 50
    values[500:530, 100:140] = np.nan
    values[1024, 5] = np.inf
    return write_flt(tmp_path_factory.mktemp("tall") / "tall", values)


@pytest.mark.parametrize("rows_per_task", [512, 700, 5000])
def test_equals_the_single_machine_compact_encode(tmp_path, client, tall, rows_per_task):
    ryk.encode(tall, tmp_path / "one.ryk", precision=0.01, context="compact")
    result = _dask_large.encode_large(tall, tmp_path / "many.ryk", 0.01, client=client, rows_per_task=rows_per_task)
    assert (tmp_path / "many.ryk").read_bytes() == (tmp_path / "one.ryk").read_bytes()
    assert result.output_bytes == (tmp_path / "one.ryk").stat().st_size
    assert result.nonfinite_nodata == 1 + 30 * 40
    assert np.isnan(ryk.info(tmp_path / "many.ryk").nodata_value)


def test_the_tune_is_that_of_the_single_machine_encode(tmp_path, client, tall):
    ryk.encode(tall, tmp_path / "one.ryk", precision=0.01, context="compact", tune="fast")
    _dask_large.encode_large(tall, tmp_path / "many.ryk", 0.01, client=client, tune="fast")
    assert (tmp_path / "many.ryk").read_bytes() == (tmp_path / "one.ryk").read_bytes()
    assert {b.coding.split(",")[0] for b in ryk.blocks(tmp_path / "many.ryk")} == {"static"}
    with pytest.raises(ValueError, match='tune must be "balanced", "small" or "fast", not "quick"'):
        _dask_large.encode_large(tall, tmp_path / "o.ryk", client=client, tune="quick")


def _fail_once(source, first_stripe, count, precision, tune):
    marker = Path(os.environ["RYK_TEST_FAIL_MARKER"])
    if first_stripe == 1 and not marker.exists():
        marker.touch()
        raise OSError("worker lost its disk for a moment")
    return _original_task(source, first_stripe, count, precision, tune)


_original_task = _dask_large._encode_task


def test_a_failed_task_is_retried_or_leaves_nothing(tmp_path, client, tall, monkeypatch):
    monkeypatch.setenv("RYK_TEST_FAIL_MARKER", str(tmp_path / "failed-once"))
    monkeypatch.setattr(_dask_large, "_encode_task", _fail_once)
    ryk.encode(tall, tmp_path / "one.ryk", precision=0.5, context="compact")
    _dask_large.encode_large(tall, tmp_path / "many.ryk", 0.5, client=client, retries=1)
    assert (tmp_path / "failed-once").exists()
    assert (tmp_path / "many.ryk").read_bytes() == (tmp_path / "one.ryk").read_bytes()

    (tmp_path / "failed-once").unlink()
    with pytest.raises(OSError, match="lost its disk"):
        _dask_large.encode_large(tall, tmp_path / "lost.ryk", 0.5, client=client, retries=0)
    assert not (tmp_path / "lost.ryk").exists() and not (tmp_path / "lost.ryk.ryk-partial").exists()


def test_refusals(tmp_path, client, tall):
    with pytest.raises(ValueError, match="compact model only"):
        _dask_large.encode_large(tall, tmp_path / "o.ryk", client=client, context="simple")
    with pytest.raises(ValueError, match="does not fit in a 32-bit integer at precision 1e-09"):
        _dask_large.encode_large(tall, tmp_path / "o.ryk", 1e-9, client=client, retries=0)
    assert list(tmp_path.iterdir()) == []


def test_cli(tmp_path, tall):
    import json
    import subprocess
    import sys

    from conftest import ROOT
    cli = ROOT / "build" / "tools" / "cli" / "ryk"
    if not cli.exists():
        pytest.skip(f"the ryk program is not built at {cli}")
    env = dict(os.environ, RYK_PYTHON=sys.executable, PYTHONPATH=str(ROOT / "build" / "python"))
    p = subprocess.run([str(cli), "encode-large", str(tall), str(tmp_path / "cli.ryk"), "-p", "0.5", "--json"],
                       capture_output=True, text=True, env=env, timeout=300)
    assert p.returncode == 0, p.stderr
    assert json.loads(p.stdout.splitlines()[-1])["output_bytes"] == (tmp_path / "cli.ryk").stat().st_size
    ryk.encode(tall, tmp_path / "one.ryk", precision=0.5, context="compact")
    assert (tmp_path / "cli.ryk").read_bytes() == (tmp_path / "one.ryk").read_bytes()
    assert ryk.dask.encode_large is _dask_large.encode_large
