"""ryk on Dask and Zarr: batch encode scaling, lazy reads, Zarr store size.

    PYTHONPATH=build/python .venv/bin/python bench/bench_dask.py [--runs N] [--only encode|open|zarr]

1. encode_many of 16 tiles (1201 x 1201 each, mirrored copies of the Alps
   DEM, precision 1) on a LocalCluster of 1 and of 2 one-thread worker
   processes: wall time and throughput (MP/s), median of --runs runs.
2. ryk.dask.open(...).compute() against ryk.read on a 5200 x 5200 mosaic of
   the Alps DEM: Dask's threaded scheduler (512 and 2048 chunks) and a
   2-worker in-process cluster, both with every hardware thread.
3. Zarr format 3 stores of every shared DEM with the ryk codec at 512 x 512
   chunks against the same DEM in one .ryk file.

Sources are written once into bench/out/dask/. Needs the dask extra.
"""
from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))

import distributed  # noqa: E402
import zarr  # noqa: E402

import ryk  # noqa: E402
import ryk.dask as rd  # noqa: E402
import ryk.zarr as rz  # noqa: E402
from gdal_ctypes import Gdal  # noqa: E402

ALPS = "srtm3_alps_n47e009.tif"
PRECISIONS = {"lidar_gully_3m_float32.tif": 0.01, "lidar_slovenia_1m_float32.tif": 0.01,
              "marsh_tidal_2m_float32.tif": 0.01, "terrainrgb_fuji_z10_float32.tif": 0.1}
MOSAIC = 5200


def dem_dir() -> Path:
    env = os.environ.get("RYK_DEM_DIR")
    return Path(env) if env else (ROOT.parent / "shared" / "data" / "dem").resolve()


def mirrored(n: int, size: int, shift: int = 0) -> np.ndarray:
    tile, offset = np.divmod(np.arange(size) + shift, n)
    return np.where(tile % 2 == 0, offset, n - 1 - offset)


def write_tif(gdal: Gdal, path: Path, data: np.ndarray, src) -> Path:
    if not path.exists():
        tmp = path.with_suffix(".tmp.tif")
        gdal.write(str(tmp), data, ["COMPRESS=DEFLATE", "PREDICTOR=2", "TILED=YES", "BIGTIFF=IF_SAFER"],
                   nodata=src.nodata, geotransform=src.geotransform, projection=src.projection)
        tmp.replace(path)
    return path


def sources(gdal: Gdal, out: Path) -> tuple[list[Path], Path]:
    src = gdal.read(str(dem_dir() / ALPS))
    h, w = src.data.shape
    tiles = [write_tif(gdal, out / f"tile{i:02d}.tif",
                       src.data[np.ix_(mirrored(h, h, 97 * i), mirrored(w, w, 61 * i))], src) for i in range(16)]
    mosaic = write_tif(gdal, out / f"mosaic_alps_{MOSAIC}.tif",
                       src.data[np.ix_(mirrored(h, MOSAIC), mirrored(w, MOSAIC))], src)
    return tiles, mosaic


def timed(fn, runs: int) -> float:
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def bench_encode_many(tiles: list[Path], runs: int, work: Path) -> None:
    pixels = sum(1201 * 1201 for _ in tiles)
    print(f"## encode_many: {len(tiles)} tiles of 1201 x 1201, precision 1 (median of {runs})\n")
    print("| workers x threads | seconds | MP/s | speed-up | busy workers (task seconds / wall) |")
    print("|---|---|---|---|---|")
    base = None
    for workers in (1, 2):
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      dashboard_address=":0") as cluster, distributed.Client(cluster) as client:
            client.run(lambda: __import__("ryk.dask"))  # imports outside the timing
            busy: list[float] = []

            def batch():
                start = time.perf_counter()
                records = rd.encode_many(tiles, work / f"w{workers}", 1.0, client=client, overwrite=True)
                busy.append(sum(r["seconds"] for r in records) / (time.perf_counter() - start))
                assert all(r["status"] == "encoded" for r in records), records
            batch()  # warm-up
            seconds = timed(batch, runs)
        base = base or seconds
        print(f"| {workers} x 1 | {seconds:.2f} | {pixels / seconds / 1e6:.1f} | {base / seconds:.2f}x | "
              f"{statistics.median(busy[1:]):.2f} |")
    print()


def bench_open(mosaic: Path, runs: int, work: Path) -> None:
    path = work / "mosaic.ryk"
    ryk.encode(str(mosaic), str(path), 1.0)
    reference = ryk.read(str(path))
    t_read = timed(lambda: ryk.read(str(path)), runs)
    print(f"## open().compute() against ryk.read: {MOSAIC} x {MOSAIC} mosaic (median of {runs})\n")
    print("| reader | seconds | against ryk.read |")
    print("|---|---|---|")
    print(f"| ryk.read (all threads) | {t_read:.3f} | 1.00x |")
    for chunks in (512, 2048):
        array = rd.open(path, chunks=chunks)
        assert np.array_equal(array.compute(scheduler="threads"), reference)
        t = timed(lambda: array.compute(scheduler="threads"), runs)
        print(f"| open(chunks={chunks}), threaded scheduler | {t:.3f} | {t / t_read:.2f}x |")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster):
        for chunks in (512, 2048):
            array = rd.open(path, chunks=chunks)
            t = timed(lambda: array.compute(), runs)
            print(f"| open(chunks={chunks}), 2 in-process workers | {t:.3f} | {t / t_read:.2f}x |")
    print()


def bench_zarr(gdal: Gdal, work: Path) -> None:
    print("## Zarr format 3 store (512 x 512 chunks, ryk codec) against one .ryk file\n")
    print("| DEM | precision | chunks | .ryk bytes | chunk bytes | store bytes (with zarr.json) | chunks / .ryk |")
    print("|---|---|---|---|---|---|---|")
    for source in sorted(dem_dir().glob("*.tif")):
        precision = PRECISIONS.get(source.name, 1.0)
        raster = gdal.read(str(source))
        path = work / (source.stem + ".ryk")
        ryk.encode(str(source), str(path), precision)
        store = work / (source.stem + ".zarr")
        nodata = raster.nodata
        data, note = raster.data, ""
        for attempt in range(2):
            array = zarr.create_array(store, shape=data.shape, chunks=(512, 512), dtype=data.dtype,
                                      serializer=rz.RykCodec(precision=precision, nodata=nodata), compressors=None,
                                      fill_value=np.nan if nodata is None else nodata, overwrite=True)
            try:
                array[:] = data
                break
            except ValueError:  # float32 cannot hold the rebuilt values within half a step
                if attempt or data.dtype != np.float32:
                    raise
                note = f" (float32 refused at {precision:g}, stored as float64)"
                data = data.astype(np.float64)
        files = [p for p in store.rglob("*") if p.is_file()]
        chunk_bytes = sum(p.stat().st_size for p in files if p.name != "zarr.json")
        store_bytes = sum(p.stat().st_size for p in files)
        ryk_bytes = path.stat().st_size
        n = len([p for p in files if p.name != "zarr.json"])
        print(f"| {source.name}{note} | {precision:g} | {n} | {ryk_bytes} | {chunk_bytes} | {store_bytes} | "
              f"{chunk_bytes / ryk_bytes:.3f} |")
    print()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", choices=("encode", "open", "zarr"), help="run one of the three parts")
    args = parser.parse_args()
    if not (dem_dir() / ALPS).exists():
        print(f"bench_dask: {ALPS} not found in {dem_dir()} (set RYK_DEM_DIR)", file=sys.stderr)
        return 2
    gdal = Gdal()
    out = BENCH / "out" / "dask"
    out.mkdir(parents=True, exist_ok=True)
    tiles, mosaic = sources(gdal, out)
    print(f"machine: {os.cpu_count()} hardware threads, load average {os.getloadavg()[0]:.1f}\n")
    with tempfile.TemporaryDirectory(prefix="ryk-bench-dask-") as work:
        if args.only in (None, "encode"):
            bench_encode_many(tiles, args.runs, Path(work))
        if args.only in (None, "open"):
            bench_open(mosaic, args.runs, Path(work))
        if args.only in (None, "zarr"):
            bench_zarr(gdal, Path(work))
    return 0


if __name__ == "__main__":
    sys.exit(main())
