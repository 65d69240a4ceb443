"""Bytes and requests of remote reads: a .ryk file and a GeoTIFF COG of the same DEM, served over HTTP.

    PYTHONPATH=build/python .venv/bin/python bench/remote_reads.py [--dem PATH] [--tiles N] [--baseline PYTHONPATH]

The DEM (default: the shared Alps tile) is mirrored tile by tile into an N x N mosaic (default
4: 4804 x 4804 pixels), written as a compact .ryk file with overviews at precision 1 and as a
COG (DEFLATE with the horizontal predictor, 512 x 512 tiles, GDAL's overviews). Both are served
by ryk.serve on 127.0.0.1, which counts requests and body bytes, and read through GDAL's
/vsicurl/ (GDAL_DISABLE_READDIR_ON_OPEN=EMPTY_DIR, as GDAL advises for cloud files) and
ryk's own readers. With --baseline, ryk.read of the local file is also timed with another
build of the module (a PYTHONPATH), in the same run.
"""
from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

import ryk
from ryk.serve import RangeServer

ROOT = Path(__file__).resolve().parents[1]
PLUGIN_DIR = ROOT / "build" / "plugins" / "gdal"


def mosaic(dem: Path, tiles: int) -> tuple[np.ndarray, tuple[float, ...], str]:
    from osgeo import gdal
    ds = gdal.Open(str(dem))
    tile = ds.ReadAsArray()
    rows = []
    for r in range(tiles):
        row = [tile[:, ::-1] if c % 2 else tile for c in range(tiles)]
        block = np.concatenate(row, axis=1)
        rows.append(block[::-1] if r % 2 else block)
    return np.ascontiguousarray(np.concatenate(rows, axis=0)), ds.GetGeoTransform(), ds.GetProjection()


def gdal_env() -> dict[str, str]:
    return {**os.environ, "GDAL_DRIVER_PATH": str(PLUGIN_DIR), "GDAL_DISABLE_READDIR_ON_OPEN": "EMPTY_DIR"}


def counted(server: RangeServer, action) -> tuple[int, int]:
    server.reset_counts()
    action()
    return server.requests, server.bytes_sent


def run(*args: object) -> None:
    p = subprocess.run([str(a) for a in args], capture_output=True, text=True, env=gdal_env(), timeout=600)
    if p.returncode != 0:
        raise RuntimeError(p.stderr)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dem", type=Path, default=ROOT.parent / "shared" / "data" / "dem" / "srtm3_alps_n47e009.tif")
    parser.add_argument("--tiles", type=int, default=4)
    parser.add_argument("--baseline", help="PYTHONPATH of another build of ryk to time local reads against")
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="ryk-remote-"))
    try:
        data, gt, wkt = mosaic(args.dem, args.tiles)
        h, w = data.shape
        from osgeo import gdal
        src = work / "mosaic.tif"
        out = gdal.GetDriverByName("GTiff").Create(str(src), w, h, 1, gdal.GDT_Int16)
        out.SetGeoTransform(gt)
        out.SetProjection(wkt)
        out.GetRasterBand(1).WriteArray(data)
        out = None
        served = work / "served"
        served.mkdir()
        ryk.encode(src, served / "dem.ryk", 1.0, context="compact", overviews=True)
        ryk.encode(src, served / "plain.ryk", 1.0, context="compact")
        gdal.Translate(str(served / "dem.tif"), str(src), format="COG",
                       creationOptions=["COMPRESS=DEFLATE", "PREDICTOR=YES", "BLOCKSIZE=512"])
        sizes = {name: (served / name).stat().st_size for name in ("dem.ryk", "plain.ryk", "dem.tif")}

        server = RangeServer(served)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        results = []
        n = 0

        def fresh(name: str) -> str:
            nonlocal n
            n += 1
            copy = f"{n}-{name}"
            shutil.copyfile(served / name, served / copy)
            return f"{server.url}/{copy}"

        for label, name in (("ryk", "dem.ryk"), ("COG", "dem.tif")):
            url = fresh(name)
            results.append((label, "gdalinfo", *counted(server, lambda: run("gdalinfo", f"/vsicurl/{url}"))))
            url = fresh(name)
            results.append((label, "256 x 256 window", *counted(server, lambda: run(
                "gdal_translate", "-q", "-srcwin", 2300, 2300, 256, 256, f"/vsicurl/{url}", work / "w.tif"))))
            url = fresh(name)
            results.append((label, "whole view at 1/16", *counted(server, lambda: run(
                "gdal_translate", "-q", "-outsize", "6.25%", "6.25%", f"/vsicurl/{url}", work / "o.tif"))))
        url = fresh("dem.ryk")
        results.append(("ryk", "ryk.info(url)", *counted(server, lambda: ryk.info(url))))
        url = fresh("dem.ryk")
        results.append(("ryk", "ryk.read(url, 256 x 256)", *counted(server, lambda: ryk.read(url, (2300, 2300, 256, 256)))))
        url = fresh("dem.ryk")
        results.append(("ryk", "ryk.open(url).read(overview=3)", *counted(
            server, lambda: ryk.open(url).read(overview=3))))
        server.shutdown()

        print(f"DEM: {args.tiles} x {args.tiles} mosaic of {args.dem.name}, {w} x {h} Int16, precision 1")
        print(f"files: .ryk with overviews {sizes['dem.ryk']:,} bytes (without overviews {sizes['plain.ryk']:,}, "
              f"overviews add {sizes['dem.ryk'] / sizes['plain.ryk'] - 1:.0%}); "
              f"COG DEFLATE + predictor {sizes['dem.tif']:,} bytes ({sizes['dem.tif'] / sizes['dem.ryk']:.2f} x)")
        print()
        print("| file | read | requests | bytes | % of file |")
        print("|---|---|---|---|---|")
        for label, what, requests, sent in results:
            size = sizes["dem.ryk" if label == "ryk" else "dem.tif"]
            print(f"| {label} | {what} | {requests} | {sent:,} | {100 * sent / size:.1f} |")

        # Local reads: this build, and another one in the same run.
        def timing(pythonpath: str) -> float:
            code = ("import sys, time, ryk\n"
                    "best = []\n"
                    "for _ in range(5):\n"
                    "    t = time.perf_counter(); ryk.read(sys.argv[1], num_threads=1); best.append(time.perf_counter() - t)\n"
                    "print(sorted(best)[2])\n")
            p = subprocess.run([sys.executable, "-c", code, str(served / "plain.ryk")], capture_output=True, text=True,
                               env={**os.environ, "PYTHONPATH": pythonpath}, timeout=600, check=True)
            return float(p.stdout)
        mp = w * h / 1e6
        this = timing(str(ROOT / "build" / "python"))
        line = f"\nlocal ryk.read, one thread, median of 5: this build {mp / this:.1f} MP/s"
        if args.baseline:
            base = timing(args.baseline)
            line += f", baseline {mp / base:.1f} MP/s (ratio {base / this:.2f})"
        print(line)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
