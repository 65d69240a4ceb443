"""Reading a whole .ryk file through the GDAL driver against ryk.read.

    PYTHONPATH=build/python .venv/bin/python bench/gdal_driver.py [--runs N] [--threads 1,2] [FILE.ryk ...]

Without files: the 5200 x 5200 mosaic of the Alps DEM (mirrored tiles, the one
bench/compare.py uses, written once into bench/out/), encoded at precision 1.
For each file and thread count: the median wall time of ryk.read(path,
num_threads=T) and of band 1's ReadAsArray on a freshly opened GDAL dataset
(open option NUM_THREADS=T, so GDAL's block cache starts empty), both into a
float64 array, and their ratio. NumPy asks the kernel for transparent huge
pages on its large arrays (GDAL's output array here, not ryk.read's, which
wraps a C++ vector); where faulting those in is slow, as on some virtual
machines, that alone made the GDAL read 35 % slower, so it is switched off
unless --numpy-hugepages is given. The plug-in is loaded from build/plugins/gdal
(or $RYK_GDAL_PLUGIN_DIR). Prints a Markdown table and writes it to
bench/out/gdal_driver.md.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
OUT = BENCH / "out"
PLUGIN_DIR = Path(os.environ.get("RYK_GDAL_PLUGIN_DIR", ROOT / "build" / "plugins" / "gdal"))
os.environ["GDAL_DRIVER_PATH"] = str(PLUGIN_DIR)

from osgeo import gdal  # noqa: E402

import ryk  # noqa: E402

MOSAIC_SIZE = 5200
MOSAIC_SOURCE = "srtm3_alps_n47e009.tif"


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def dem_dir() -> Path:
    env = os.environ.get("RYK_DEM_DIR")
    return Path(env) if env else (ROOT.parent / "shared" / "data" / "dem").resolve()


def mosaic_ryk() -> Path:
    """The Alps mosaic as GeoTIFF (shared with compare.py) and as .ryk at precision 1."""
    OUT.mkdir(exist_ok=True)
    tif = OUT / f"mosaic_alps_{MOSAIC_SIZE}.tif"
    if not tif.exists():
        log(f"writing {tif.name} ({MOSAIC_SIZE} x {MOSAIC_SIZE}) from {MOSAIC_SOURCE}")
        src = gdal.Open(str(dem_dir() / MOSAIC_SOURCE))
        data = src.ReadAsArray()
        h, w = data.shape

        def mirrored(n: int) -> np.ndarray:
            tile, offset = np.divmod(np.arange(MOSAIC_SIZE), n)
            return np.where(tile % 2 == 0, offset, n - 1 - offset)

        mosaic = data[np.ix_(mirrored(h), mirrored(w))]
        tmp = tif.with_suffix(".tmp.tif")
        out = gdal.GetDriverByName("GTiff").Create(str(tmp), MOSAIC_SIZE, MOSAIC_SIZE, 1,
                                                   src.GetRasterBand(1).DataType,
                                                   ["COMPRESS=DEFLATE", "PREDICTOR=2", "TILED=YES"])
        out.SetGeoTransform(src.GetGeoTransform())
        out.SetProjection(src.GetProjection())
        if src.GetRasterBand(1).GetNoDataValue() is not None:
            out.GetRasterBand(1).SetNoDataValue(src.GetRasterBand(1).GetNoDataValue())
        out.GetRasterBand(1).WriteArray(mosaic)
        out = None
        tmp.replace(tif)
    path = OUT / f"mosaic_alps_{MOSAIC_SIZE}.ryk"
    if not path.exists():
        log(f"encoding {path.name}")
        ryk.encode(str(tif), str(path), precision=1.0)
    return path


def median_seconds(fn, runs: int) -> tuple[float, object]:
    fn()  # untimed: page cache and allocator warm
    times, result = [], None
    for _ in range(runs):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="*", type=Path)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", default=f"1,{os.cpu_count() or 1}")
    parser.add_argument("--numpy-hugepages", action="store_true",
                        help="keep NumPy's huge-page advice on its arrays (off by default, see above)")
    args = parser.parse_args()
    if not args.numpy_hugepages:
        np._core.multiarray._set_madvise_hugepage(False)

    gdal.UseExceptions()
    gdal.AllRegister()
    if gdal.GetDriverByName("RYK") is None:
        sys.exit(f"the RYK driver did not load from {PLUGIN_DIR}")
    files = args.files or [mosaic_ryk()]
    thread_counts = sorted({int(t) for t in args.threads.split(",")})

    lines = ["| file | MP | threads | ryk.read s | GDAL ReadAsArray s | GDAL / ryk |", "|---|---|---|---|---|---|"]
    for path in files:
        for threads in thread_counts:
            ryk_s, expected = median_seconds(lambda: ryk.read(str(path), num_threads=threads), args.runs)

            def through_gdal():
                ds = gdal.OpenEx(str(path), open_options=[f"NUM_THREADS={threads}"])
                return ds.GetRasterBand(1).ReadAsArray()

            gdal_s, got = median_seconds(through_gdal, args.runs)
            if not np.array_equal(got, expected, equal_nan=True):
                sys.exit(f"{path.name}: GDAL's pixels differ from ryk.read")
            mp = got.size / 1e6
            lines.append(f"| {path.name} | {mp:.1f} | {threads} | {ryk_s:.3f} | {gdal_s:.3f} | {gdal_s / ryk_s:.2f} |")
            log(lines[-1])
    table = "\n".join(lines) + "\n"
    print(table)
    OUT.mkdir(exist_ok=True)
    note = f"GDAL block cache: {gdal.GetCacheMax() >> 20} MiB; NumPy huge pages: {args.numpy_hugepages}\n\n"
    (OUT / "gdal_driver.md").write_text(note + table)


if __name__ == "__main__":
    main()
