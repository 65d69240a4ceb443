"""ryk.dask on a real dask.distributed cluster: batch encodes, lazy reads, xarray.

The cluster is a LocalCluster of 2 one-thread workers with processes=False:
the real scheduler and workers, talking over TCP, in the test process (so a
test can wrap a library function and count what the workers call)."""
import json
import os
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

REASON = 'the dask extra is not installed (pip install ".[dask]")'
distributed = pytest.importorskip("distributed", reason=REASON)
pytest.importorskip("dask.array", reason=REASON)
pytest.importorskip("xarray", reason=REASON)

import ryk  # noqa: E402
import ryk.dask as rd  # noqa: E402
from conftest import DEM_DIR, ROOT, dem, write_asc  # noqa: E402
from gdal_cli import gdal_raster, same_wkt  # noqa: E402

PRECISION = 0.01


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False, protocol="tcp",
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as c:
        yield c


def shared_dems():
    names = sorted(p.name for p in DEM_DIR.glob("*.tif")) if DEM_DIR.is_dir() else []
    if not names:
        pytest.skip(f"no real terrain in {DEM_DIR} (set RYK_DEM_DIR)")
    return [dem(n) for n in names]


def out_of_range_raster(path):
    """An EHdr Float32 raster whose sample at (2, 1) is 3e9: no precision-0.01 step count holds it."""
    values = np.arange(20, dtype="<f4").reshape(4, 5)
    values[1, 2] = 3e9
    path.write_bytes(values.tobytes())
    path.with_suffix(".hdr").write_text("NROWS 4\nNCOLS 5\nNBANDS 1\nNBITS 32\nPIXELTYPE FLOAT\nBYTEORDER I\n"
                                        "ULXMAP 100.5\nULYMAP 200.5\nXDIM 1\nYDIM 1\n")
    return path


@pytest.fixture
def bad_sources(tmp_path):
    unreadable = tmp_path / "src" / "unreadable.tif"
    unreadable.parent.mkdir()
    unreadable.write_text("not a raster\n")
    return [unreadable, out_of_range_raster(tmp_path / "src" / "huge.bil"), tmp_path / "src" / "missing.tif"]


def reference_encode(source, path, **options):
    """ryk.encode's bytes, or its error message."""
    try:
        ryk.encode(str(source), str(path), PRECISION, **options)
    except (RuntimeError, ValueError) as error:
        return str(error)
    return path.read_bytes()


def test_encode_many_matches_encode_and_reports_failures(tmp_path, client, bad_sources):
    sources = shared_dems() + bad_sources
    out = tmp_path / "out"
    records = rd.encode_many(sources, out, PRECISION, client=client, context="extended")

    assert [r["source"] for r in records] == [str(s) for s in sources]
    for source, r in zip(sources, records):
        expected = reference_encode(source, tmp_path / "ref.ryk", context="extended")
        assert r["output"] == str(out / (source.stem + ".ryk"))
        if isinstance(expected, str):
            assert (r["status"], r["error"], r["bytes_out"]) == ("failed", expected, None), source
            assert not os.path.exists(r["output"])
            continue
        assert (r["status"], r["error"]) == ("encoded", None), source
        assert open(r["output"], "rb").read() == expected, f"{source.name}: not the bytes of ryk.encode"
        _, mask = ryk.read_quantized(r["output"])
        assert r["bytes_in"] == source.stat().st_size and r["bytes_out"] == len(expected)
        assert r["bits_per_valid_pixel"] == pytest.approx(len(expected) * 8 / np.count_nonzero(mask == 0))
        assert r["threads"] == 1 and r["seconds"] > 0
    errors = {r["source"]: r["error"] for r in records if r["status"] == "failed"}
    assert errors[str(bad_sources[1])].startswith("Value 3000000000 at pixel (2, 1) does not fit in a 32-bit")
    assert len(errors) == 3
    # Only final names in the output directory: no temporary file left behind.
    assert sorted(os.listdir(out)) == sorted(r["output"].rsplit("/", 1)[1] for r in records if not r["error"])

    with pytest.raises(ValueError, match="would both be written to"):
        rd.encode_many([sources[0], tmp_path / "x" / sources[0].name], out, client=client)
    with pytest.raises(TypeError, match=r"unknown encode options \['threads'\]"):
        rd.encode_many(sources[:1], out, client=client, threads=4)


def small_sources(tmp_path, n=4):
    rows = [[float((x * 7 + y * 3) % 50) for x in range(70)] for y in range(40)]
    return [write_asc(tmp_path / f"tile{i}.asc", [[v + i for v in row] for row in rows]) for i in range(n)]


@pytest.mark.parametrize("pipeline", ryk.PIPELINES)
def test_the_batch_writes_the_model_ryk_encode_writes(tmp_path, client, pipeline):
    """The batch writes the model ryk encode writes: compact, or simple with the wavelet pipeline."""
    [source] = small_sources(tmp_path, 1)
    expected = ryk.CONTEXT_MODELS.index(ryk.default_context(pipeline))
    [record] = rd.encode_many([source], tmp_path / "batch", 1.0, client=client, pipeline=pipeline)
    assert record["status"] == "encoded", record["error"]
    cli = ROOT / "build" / "tools" / "cli" / "ryk"
    written = {"batch": Path(record["output"])}
    if cli.exists():
        written["cli"] = tmp_path / "cli.ryk"
        subprocess.run([str(cli), "encode", "-q", str(source), str(written["cli"]), "--pipeline", pipeline],
                       check=True)
    assert {door: ryk.info(path).context_model for door, path in written.items()} == dict.fromkeys(written, expected)


def test_interrupted_batch_resumes_with_exactly_the_missing_outputs(tmp_path, client):
    sources = small_sources(tmp_path)
    out = tmp_path / "out"
    first = rd.encode_many(sources, out, PRECISION, client=client)
    assert [r["status"] for r in first] == ["encoded"] * 4
    originals = {r["output"]: open(r["output"], "rb").read() for r in first}
    stamps = {r["output"]: os.stat(r["output"]).st_mtime_ns for r in first}

    os.remove(first[1]["output"])
    with open(first[2]["output"], "r+b") as f:
        f.truncate(len(originals[first[2]["output"]]) - 10)  # the block index is cut
    assert distributed.default_client() is client
    again = rd.encode_many(sources, out, PRECISION)  # on the default client
    assert [r["status"] for r in again] == ["skipped", "encoded", "encoded", "skipped"]
    for r in again:
        assert open(r["output"], "rb").read() == originals[r["output"]]
        assert r["bytes_out"] == len(originals[r["output"]]) and r["bits_per_valid_pixel"] > 0
    assert os.stat(first[0]["output"]).st_mtime_ns == stamps[first[0]["output"]]
    assert os.stat(first[3]["output"]).st_mtime_ns == stamps[first[3]["output"]]

    assert [r["status"] for r in rd.encode_many(sources, out, PRECISION, client=client, overwrite=True)] == \
        ["encoded"] * 4


def test_failures_retry_and_never_leave_a_partial_output(tmp_path, client, monkeypatch, bad_sources):
    source = small_sources(tmp_path, 1)[0]
    out = tmp_path / "out"
    (good,) = rd.encode_many([source], out, PRECISION, client=client)
    before = open(good["output"], "rb").read()
    real_encode = ryk.encode
    calls = []
    lock = threading.Lock()

    def failing(times):
        def encode(src, dst, *args, **kwargs):
            with lock:
                calls.append(src)
                n = len(calls)
            if src.endswith(".asc") and n <= times:
                with open(dst, "wb") as f:
                    f.write(before[:100])  # half a file, then the disk fails
                raise OSError("disk hiccup")
            return real_encode(src, dst, *args, **kwargs)
        return encode

    # A transient error is retried: the second try succeeds.
    monkeypatch.setattr(ryk, "encode", failing(1))
    (r,) = rd.encode_many([source], out, PRECISION, client=client, overwrite=True, retries=2)
    assert (r["status"], len(calls)) == ("encoded", 2)
    assert open(r["output"], "rb").read() == before

    # Retries exhausted: reported, and the complete output of an earlier run stays as it was.
    calls.clear()
    monkeypatch.setattr(ryk, "encode", failing(10))
    (r,) = rd.encode_many([source], out, PRECISION, client=client, overwrite=True, retries=1)
    assert (r["status"], r["error"], len(calls)) == ("failed", "disk hiccup", 2)
    assert open(r["output"], "rb").read() == before
    assert os.listdir(out) == [os.path.basename(r["output"])]

    # A value that does not fit is final: tried once.
    calls.clear()
    (r,) = rd.encode_many([bad_sources[1]], out, PRECISION, client=client, retries=2)
    assert r["status"] == "failed" and "does not fit" in r["error"] and len(calls) == 1


@pytest.fixture(scope="module")
def alps(tmp_path_factory):
    """The Alps tile (1201 x 1201: three superblocks a side, the last partial) as a .ryk file."""
    path = tmp_path_factory.mktemp("alps") / "alps.ryk"
    ryk.encode(str(dem("srtm3_alps_n47e009.tif")), str(path), 1.0)
    return path


def test_open_equals_read_whole_and_in_slices(client, alps):
    full = ryk.read(str(alps))
    for chunks, expected in [(None, (512, 512, 177)), (1024, (1024, 177)), ((512, 1024), (512, 512, 177))]:
        array = rd.open(alps, chunks=chunks)
        assert array.dtype == np.float64 and array.shape == full.shape
        assert array.chunks[0] == expected
        assert np.array_equal(array.compute(), full)
    array = rd.open(alps)
    for rows, cols in [(slice(0, 1), slice(0, 1201)), (slice(500, 530), slice(1100, 1201)),
                       (slice(1200, 1201), slice(3, 4)), (slice(None, None, 7), slice(100, 900, 3))]:
        assert np.array_equal(array[rows, cols].compute(), full[rows, cols])
    assert np.array_equal((array[:600, :600] * 2).sum().compute(), (full[:600, :600] * 2).sum())

    for bad in [100, 0, (512, 700), -512, True]:
        with pytest.raises(ValueError, match="chunks must be positive multiples of 512"):
            rd.open(alps, chunks=bad)


def test_a_slice_decodes_only_the_superblocks_it_meets(client, alps, monkeypatch):
    decoded = []
    real = rd._decode_region

    def counting(path, token, region):
        decoded.append(tuple(region))
        return real(path, token, region)

    monkeypatch.setattr(rd, "_decode_region", counting)
    full = ryk.read(str(alps))
    part = rd.open(alps)[600:700, 100:1100].compute()
    assert np.array_equal(part, full[600:700, 100:1100])
    assert sorted(decoded) == [(0, 512, 512, 512), (512, 512, 512, 512), (1024, 512, 177, 512)]

    decoded.clear()
    assert rd.open(alps)[1100, 1150].compute() == full[1100, 1150]
    assert decoded == [(1024, 1024, 177, 177)]


def test_open_reads_a_remote_file_chunk_by_chunk(client, alps, monkeypatch):
    import threading
    from ryk.serve import RangeServer

    monkeypatch.setenv("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR")
    server = RangeServer(alps.parent)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        url = f"{server.url}/{alps.name}"
        lazy = rd.open(url)
        assert lazy.chunks == ((512, 512, 177), (512, 512, 177))
        part = lazy[600:700, 100:1100].compute()
        np.testing.assert_array_equal(part, ryk.read(str(alps), (100, 600, 1000, 100)))
        assert server.bytes_sent < alps.stat().st_size
    finally:
        server.shutdown()
        server.server_close()


def test_open_xarray_georeferencing_matches_gdal(client, tmp_path):
    cases = [("srtm1_bigtujunga_utm11n.tif", 1.0), ("lidar_slovenia_1m_float32.tif", 0.01),
             ("terrainrgb_fuji_z10_float32.tif", 0.1), ("marsh_tidal_2m_float32.tif", 0.01)]
    for name, precision in cases:
        source = dem(name)
        path = tmp_path / (source.stem + ".ryk")
        ryk.encode(str(source), str(path), precision)
        gdal = gdal_raster(source)
        gt = gdal.geotransform
        height, width = gdal.data.shape
        array = rd.open_xarray(path)

        assert array.dims == ("y", "x") and array.shape == (height, width)
        x = gt[0] + (np.arange(width) + 0.5) * gt[1]
        y = gt[3] + (np.arange(height) + 0.5) * gt[5]
        np.testing.assert_allclose(array.x.values, x, rtol=0, atol=abs(gt[1]) * 1e-9)
        np.testing.assert_allclose(array.y.values, y, rtol=0, atol=abs(gt[5]) * 1e-9)
        ref = array.spatial_ref.attrs
        assert array.attrs["grid_mapping"] == "spatial_ref"
        assert [float(v) for v in ref["GeoTransform"].split()] == pytest.approx(gt)  # GDAL's order
        assert array.attrs["transform"] == pytest.approx((gt[1], gt[2], gt[0], gt[4], gt[5], gt[3]))  # Affine's
        assert same_wkt(array.attrs["crs_wkt"], gdal.wkt)
        if gdal.wkt:
            assert ref["crs_wkt"] == ref["spatial_ref"] == array.attrs["crs_wkt"]
        if gdal.nodata is None:
            assert "_FillValue" not in array.attrs and "nodata" not in array.attrs
        else:
            np.testing.assert_equal(array.attrs["_FillValue"], gdal.nodata)
            np.testing.assert_equal(array.attrs["nodata"], gdal.nodata)
        # Pixels picked by coordinate are the pixels GDAL puts there.
        rows, cols = np.array([0, height // 3, height - 1]), np.array([width - 1, width // 2, 0])
        for row, col in zip(rows, cols):
            picked = array.sel(x=x[col], y=y[row], method="nearest").compute().item()
            expected = float(gdal.data[row, col])
            if np.isnan(expected) or expected == gdal.nodata:
                np.testing.assert_equal(picked, gdal.nodata)
            else:
                assert abs(picked - expected) <= precision / 2 + 1e-6, (name, row, col)


def test_command_line_runs_a_batch_on_a_scheduler(tmp_path, client, bad_sources):
    sources = small_sources(tmp_path, 2) + bad_sources[:1]
    out = tmp_path / "out"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    address = client.scheduler.address
    python = [sys.executable, "-m", "ryk.dask"]
    cli = os.environ.get("RYK_CLI", str(ROOT / "build" / "tools" / "cli" / "ryk"))
    commands = [python] + ([[cli, "encode-many"]] if os.path.exists(cli) else [])
    for command in commands:
        p = subprocess.run([*command, *map(str, sources), "--out", str(out), "--scheduler", address,
                            "--precision", "0.5", "--json", "--overwrite"],
                           capture_output=True, text=True, timeout=300, env=dict(env, RYK_PYTHON=sys.executable))
        assert p.returncode == 1, p.stderr  # one source failed
        records = [json.loads(line) for line in p.stdout.splitlines()]
        assert [r["status"] for r in records] == ["encoded", "encoded", "failed"]
        assert records[2]["error"] == reference_encode(bad_sources[0], tmp_path / "x.ryk")
        assert ryk.info(records[0]["output"]).precision == 0.5

    p = subprocess.run([*python, "--out", str(out)], capture_output=True, text=True, env=env)
    assert p.returncode == 2 and "SOURCE" in p.stderr
