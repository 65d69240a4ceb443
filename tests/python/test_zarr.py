"""The ryk codec in real Zarr stores on disk: format 3 (RykCodec) and format 2 (the numcodecs Ryk)."""
import json
import math
import os
import subprocess
import sys
import tomllib

import numpy as np
import pytest

REASON = 'the dask extra is not installed (pip install ".[dask]")'
zarr = pytest.importorskip("zarr", minversion="3", reason=REASON)
numcodecs = pytest.importorskip("numcodecs", reason=REASON)

import ryk  # noqa: E402
import ryk.zarr as rz  # noqa: E402
from conftest import ROOT, dem  # noqa: E402
from gdal_cli import gdal_raster  # noqa: E402


def source_grid(name):
    """Band 1 of a shared DEM in its own type, with its NoData value, as GDAL reads it."""
    raster = gdal_raster(dem(name))
    return raster.data, raster.nodata


def entry_points_dir(tmp_path):
    """A directory that, on sys.path, declares pyproject.toml's entry points as an installed ryk would."""
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    info = tmp_path / "ryk_entry_points-0.dist-info"
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: ryk-entry-points\nVersion: 0\n")
    text = ""
    for group, entries in project["project"]["entry-points"].items():
        text += f"[{group}]\n" + "".join(f"{k} = {v}\n" for k, v in entries.items())
    (info / "entry_points.txt").write_text(text)
    return tmp_path


READER = """
import json, sys
import numpy as np, zarr
array = zarr.open_array(sys.argv[1], mode="r")
np.save(sys.argv[2], array[:])
print(json.dumps({"codec": type(array.metadata.codecs[0] if array.metadata.zarr_format == 3
                                else array.metadata.compressor).__module__}))
"""


def read_in_fresh_process(tmp_path, store):
    """The store's array as read by a new interpreter that never imports ryk itself."""
    path = os.pathsep.join([str(entry_points_dir(tmp_path / "ep")), *sys.path])
    out = tmp_path / "read.npy"
    p = subprocess.run([sys.executable, "-c", READER, str(store), str(out)], capture_output=True, text=True,
                       timeout=300, env=dict(os.environ, PYTHONPATH=path))
    assert p.returncode == 0, p.stderr
    assert json.loads(p.stdout)["codec"] == "ryk.zarr"
    return np.load(out)


def assert_within_half_step(back, given, precision, nodata):
    assert back.dtype == given.dtype and back.shape == given.shape
    holes = ~np.isfinite(given) if nodata is None or math.isnan(nodata) else given == nodata
    assert np.array_equal(np.isnan(back), holes) if nodata is None or math.isnan(nodata) else \
        np.array_equal(back == nodata, holes)
    error = np.abs(back[~holes].astype(np.float64) - given[~holes].astype(np.float64))
    assert error.max() <= precision / 2 + 1e-9
    return error.max()


@pytest.mark.parametrize("name, precision", [("lidar_slovenia_1m_float32.tif", 0.01),   # NaN NoData
                                             ("srtm1_bigtujunga_utm11n.tif", 1.0),      # Int16
                                             ("marsh_tidal_2m_float32.tif", 0.01)])     # 26 % NoData, one chunk
def test_format3_store_of_a_shared_dem_reopens_by_name_within_half_a_step(tmp_path, name, precision):
    given, nodata = source_grid(name)
    store = tmp_path / "dem.zarr"
    serializer = {"name": "ryk", "configuration": {"precision": precision, "nodata": nodata}}
    array = zarr.create_array(store, shape=given.shape, chunks=(512, 512), dtype=given.dtype,
                              serializer=serializer, compressors=None,
                              fill_value=np.nan if nodata is None else nodata)
    array[:] = given
    back = read_in_fresh_process(tmp_path, store)
    worst = assert_within_half_step(back, given, precision, nodata)
    assert np.array_equal(back, zarr.open_array(store, mode="r")[:], equal_nan=True)

    # Each stored chunk is a whole .ryk file; the padding of the edge chunks is left out.
    (h, w), n = given.shape, 512
    first = ryk.info(str(store / "c" / "0" / "0"))
    last = ryk.info(str(store / "c" / str((h - 1) // n) / str((w - 1) // n)))
    assert first.precision == precision
    if h > n and w > n:
        assert (first.width, first.height) == (n, n)
    assert last.width <= (w - 1) % n + 1 and last.height <= (h - 1) % n + 1
    metadata = json.loads((store / "zarr.json").read_text())
    assert metadata["codecs"] == [{"name": "ryk", "configuration": {
        "precision": precision, "context": "compact", "pipeline": "predictor", "layout": "file",
        "nodata": "NaN" if nodata is not None and math.isnan(nodata) else nodata}}]
    if name.startswith("marsh"):
        assert worst > precision / 4  # values off the decimal grid: the bound is really used


def test_format2_store_with_the_numcodecs_codec(tmp_path):
    given, nodata = source_grid("marsh_tidal_2m_float32.tif")
    store = tmp_path / "v2.zarr"
    codec = rz.Ryk(precision=0.01, context="extended", nodata=nodata)
    array = zarr.create_array(store, shape=given.shape, chunks=(256, 256), dtype=given.dtype, zarr_format=2,
                              compressors=codec, fill_value=nodata)
    array[:] = given
    assert json.loads((store / ".zarray").read_text())["compressor"] == codec.get_config()
    assert_within_half_step(read_in_fresh_process(tmp_path, store), given, 0.01, nodata)

    for codec in [rz.Ryk(), rz.Ryk(0.5, "extended", float("nan"), "wavelet"), rz.Ryk(nodata=-9999)]:
        again = numcodecs.get_codec(json.loads(json.dumps(codec.get_config())))
        assert type(again) is rz.Ryk and repr(again) == repr(codec)
    # A chunk's own type and shape come back, trailing NoData rows and columns (left out) included.
    for dtype, nodata in [("<i2", None), ("<u1", None), ("<f4", None), ("<f8", None), (">i4", None),
                          ("<i2", -9999), ("<f4", None), ("<f4", 7)]:
        chunk = (np.arange(60).reshape(6, 10) % 17).astype(dtype)
        if nodata is not None or chunk.dtype.kind == "f":
            chunk[4:, :] = chunk[:, 7:] = np.nan if nodata is None else nodata
        codec = rz.Ryk(nodata=nodata, layout="file")
        data = codec.encode(chunk)
        back = codec.decode(data)
        assert back.dtype == chunk.dtype.newbyteorder("=") and np.array_equal(back, chunk, equal_nan=True)
        lean = rz.Ryk(nodata=nodata)
        assert np.array_equal(lean.decode(lean.encode(chunk)), chunk, equal_nan=True)
        stored = ryk.decode_array(data[1 + data[0]:])
        assert stored.shape == ((4, 7) if nodata is not None or chunk.dtype.kind == "f" else (6, 10))
    for bad in [b"\x09<f4", b"\x03<f4", b"", b"\x0b<f4 512 x"]:
        with pytest.raises(ValueError, match="not a ryk chunk"):
            rz.Ryk().decode(bad)


def test_error_bound_is_checked_in_the_arrays_own_type(tmp_path):
    rng = np.random.default_rng(7)
    # float32 around 1000 has a spacing of 6.1e-5: at precision 1e-4 the rebuilt value, rounded to
    # float32, can land a whole spacing away (beyond the 5e-5 bound); at 1e-3 it cannot.
    near_1000 = (1000 + rng.integers(-500, 500, size=(64, 64)) * np.spacing(np.float32(1000))).astype(np.float32)
    cases = [  # (values, precision, refusal or None)
        (near_1000, 1e-4, r"precision 0\.0001 is too fine for float32: the value .* comes back as .* beyond "
                          r"half a step \(5e-05\)"),
        (near_1000, 1e-3, None),
        (near_1000.astype(np.float64), 1e-4, None),  # float64 holds the rebuilt values
        (np.full((8, 8), 255, np.uint8), 2.0, r"the value 256\.0 at \(row 0, column 0\) does not fit uint8"),
        (np.full((8, 8), 255, np.uint8), 1.0, None),
        (np.arange(64, dtype=np.int16).reshape(8, 8) * 3, 3.0, None),
    ]
    for values, precision, refusal in cases:
        codec = rz.RykCodec(precision=precision)
        store = tmp_path / f"a{len(os.listdir(tmp_path))}.zarr"
        array = zarr.create_array(store, shape=values.shape, chunks=values.shape, dtype=values.dtype,
                                  serializer=codec, compressors=None)
        if refusal is None:
            array[:] = values
            assert_within_half_step(array[:], values, precision, None)
            continue
        with pytest.raises(ValueError, match=refusal):
            array[:] = values
        assert not (store / "c" / "0" / "0").exists()
        with pytest.raises(ValueError, match=refusal):
            rz.Ryk(precision=precision).encode(values)

    for bad in [dict(precision=0), dict(precision=float("nan")), dict(context="fancy"), dict(pipeline="x"),
                dict(context="compact", pipeline="wavelet")]:
        with pytest.raises(ValueError):
            rz.RykCodec(**bad)
        with pytest.raises(ValueError):
            rz.Ryk(**bad)
    with pytest.raises(ValueError, match="2-D"):
        zarr.create_array(tmp_path / "3d.zarr", shape=(2, 8, 8), dtype="f4", serializer=rz.RykCodec())
    with pytest.raises(ValueError, match="integer, float32 and float64"):
        zarr.create_array(tmp_path / "c.zarr", shape=(8, 8), dtype="c8", serializer=rz.RykCodec())


def test_lean_chunks_are_the_compact_blocks_alone(tmp_path):
    """The default layout of the compact model: smaller than whole files, read back within half a
    step; stores of whole files keep reading; a damaged lean chunk is refused."""
    rng = np.random.default_rng(4)
    y, x = np.mgrid[0:300, 0:200]
    given = 400 + 30 * np.sin(x / 9.0) + rng.normal(0, 0.3, (300, 200))
    given[:20, :50] = np.nan
    sizes = {}
    for layout in ("lean", "file"):
        store = tmp_path / f"{layout}.zarr"
        codec = rz.RykCodec(precision=0.01, layout=layout)
        array = zarr.create_array(store, shape=given.shape, chunks=(64, 64), dtype=given.dtype, serializer=codec,
                                  compressors=None, fill_value=np.nan)
        array[:] = given
        back = zarr.open_array(store, mode="r")[:]
        assert_within_half_step(back, given, 0.01, None)
        chunk = (store / "c" / "1" / "1").read_bytes()
        assert chunk[:4] == (b"RYKC" if layout == "lean" else b"RYK\0")
        sizes[layout] = sum(f.stat().st_size for f in (store / "c").rglob("*") if f.is_file())
    assert sizes["lean"] < sizes["file"]
    assert rz.RykCodec().layout == "lean" and rz.RykCodec(context="simple").layout == "file"
    with pytest.raises(ValueError, match='layout "lean" holds compact blocks'):
        rz.RykCodec(context="extended", layout="lean")

    codec = rz.Ryk(precision=0.01)
    assert codec.get_config()["layout"] == "lean"
    np.testing.assert_array_equal(codec.decode(codec.encode(given)), rz.Ryk.from_config(codec.get_config()).decode(
        codec.encode(given)))
    lean = rz.encode_chunk(given[:64, :64], 0.01)
    for damaged, message in [(lean[:-3], "Corrupt RYK: lean chunk is truncated"),
                             (lean[:4] + b"\x02" + lean[5:], "Corrupt RYK: lean chunk version 2 is not known")]:
        with pytest.raises(RuntimeError, match=message):
            rz.decode_chunk(damaged, np.float64, (64, 64), None, 0.01)
    with pytest.raises(RuntimeError, match="does not fit the chunk shape"):
        rz.decode_chunk(lean, np.float64, (32, 32), None, 0.01)
