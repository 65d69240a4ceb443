"""xarray's "ryk" engine: lazy, one window read per chunk, the directory read once on opening."""
import json
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import ryk
from ryk.serve import RangeServer

xr = pytest.importorskip("xarray", reason="the dask extra (xarray) is not installed")
from ryk.xarray_backend import RykBackendEntrypoint  # noqa: E402

from test_zarr import entry_points_dir  # noqa: E402  (pyproject's entry points, as an install has them)


def terrain(height, width):
    rng = np.random.default_rng(11)
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    return 300 + 90 * np.sin(x / 40.0) * np.cos(y / 33.0) + rng.normal(0, 0.5, (height, width))


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("xr")
    data = terrain(1100, 1300)
    data[50:90, 60:200] = -32768.0
    (root / "dem.ryk").write_bytes(ryk.encode_array(
        data, 0.1, nodata=-32768.0, context="compact", overviews=True,
        transform=(500000.0, 10.0, 0.0, 4200000.0, 0.0, -10.0), crs_wkt='LOCAL_CS["test"]'))
    server = RangeServer(root)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield root, server
    server.shutdown()
    server.server_close()


def test_values_and_georeferencing_equal_ryk_read(files):
    root, _ = files
    path = root / "dem.ryk"
    ds = xr.open_dataset(path, engine=RykBackendEntrypoint)
    elevation = ds["elevation"]
    assert elevation.dims == ("y", "x") and elevation.shape == (1100, 1300)
    np.testing.assert_array_equal(elevation[100:300, 250:700].values, ryk.read(path, (250, 100, 450, 200)))
    np.testing.assert_array_equal(elevation[::7, 5].values, ryk.read(path)[::7, 5])
    assert float(ds["x"][0]) == 500005.0 and float(ds["y"][0]) == 4199995.0
    assert ds["spatial_ref"].attrs["crs_wkt"] == 'LOCAL_CS["test"]'
    assert elevation.attrs["nodata"] == -32768.0 and elevation.attrs["precision"] == 0.1
    assert elevation.encoding["preferred_chunks"] == {"y": 512, "x": 512}
    level = xr.open_dataset(path, engine=RykBackendEntrypoint, overview=1)["elevation"]
    np.testing.assert_array_equal(level.values, ryk.read(path, overview=1))
    assert float(level["x"][1] - level["x"][0]) == 40.0


def test_chunks_are_superblocks_and_a_remote_open_reads_the_directory_only(files, monkeypatch):
    monkeypatch.setenv("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR")
    root, server = files
    local = root / "dem.ryk"
    server.reset_counts()
    ds = xr.open_dataset(f"{server.url}/dem.ryk", engine=RykBackendEntrypoint, chunks={})
    assert server.requests <= 3
    assert server.bytes_sent <= 16384 + local.stat().st_size - ryk.info(local).index_offset + 16384
    elevation = ds["elevation"]
    assert elevation.chunks == ((512, 512, 76), (512, 512, 276))
    before = server.bytes_sent
    window = elevation[600:700, 600:700].values
    np.testing.assert_array_equal(window, ryk.read(local, (600, 600, 100, 100)))
    one_block = next(b.size for b in ryk.blocks(local) if b.x == 512 and b.y == 512)
    assert server.bytes_sent - before <= one_block + 2 * 16384


def test_the_engine_is_found_by_name(files, tmp_path):
    root, _ = files
    script = ("import json, sys, xarray as xr\n"
              "ds = xr.open_dataset(sys.argv[1], engine='ryk')\n"
              "print(json.dumps({'shape': list(ds['elevation'].shape), 'sum': float(ds['elevation'][:8, :8].sum())}))\n")
    path = os.pathsep.join([str(entry_points_dir(tmp_path / "ep")), *sys.path])
    p = subprocess.run([sys.executable, "-c", script, str(root / "dem.ryk")], capture_output=True, text=True,
                       timeout=300, env=dict(os.environ, PYTHONPATH=path))
    assert p.returncode == 0, p.stderr
    out = json.loads(p.stdout)
    assert out["shape"] == [1100, 1300]
    assert out["sum"] == float(ryk.read(root / "dem.ryk", (0, 0, 8, 8)).sum())
