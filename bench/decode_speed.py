"""Decode speed of the default compact model beside JPEG-LS, in one run.

    python bench/decode_speed.py [--rounds N] [--only SUBSTRING]

For a rough DEM, a flat one and NoData-riddled lidar ones, each a mosaic
(mirrored tiles) large enough to give two threads several superblocks each,
prints megapixels per second (over all pixels of the grid) of:
  read_quantized 1t  ryk.read_quantized on one thread
  read 1t / read 2t  ryk.read (float64 elevations) on one and two threads
  2t/1t              the scaling of ryk.read
  JPEG-LS            CharLS (through imagecodecs) decoding the same quantized
                     integers, offset to non-negative values as bench/peers.py
                     does (NoData pixels 0), on one thread
and the compact file's bits per valid pixel beside JPEG-LS's. Every
measurement runs once per round, interleaved with the others, so that a
machine busy with other work slows all of them alike; figures are medians of
the rounds. Inputs come from ../shared/data/dem (or $RYK_DEM_DIR) and live in
a temporary directory only.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable

import numpy as np

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

import ryk  # noqa: E402

from gdal_ctypes import Gdal  # noqa: E402
from peers import JpegLsPeer, peer_input  # noqa: E402


def dem_dir() -> Path:
    env = os.environ.get("RYK_DEM_DIR")
    return Path(env) if env else (BENCH.parent.parent / "shared" / "data" / "dem").resolve()


def mirrored(data: np.ndarray, height: int, width: int) -> np.ndarray:
    """A height x width mosaic of data, every other tile mirrored so that the
    terrain stays continuous across tile edges."""

    def index(size: int, n: int) -> np.ndarray:
        tile, offset = np.divmod(np.arange(size), n)
        return np.where(tile % 2 == 0, offset, n - 1 - offset)

    return data[np.ix_(index(height, data.shape[0]), index(width, data.shape[1]))]


def flattened(data: np.ndarray, nodata: float | None) -> np.ndarray:
    """Sea and lakes: every valid value below the 40th percentile set to that percentile."""
    valid = np.ones(data.shape, bool) if nodata is None else data != nodata
    level = np.percentile(data[valid], 40)
    out = data.copy()
    out[valid & (data < level)] = np.asarray(level).astype(data.dtype)
    return out


# (label, source file, precision, mosaic side, make)
CASES = [
    ("rough: Alps mosaic", "srtm3_alps_n47e009.tif", 1.0, 2560, lambda d, nd: d),
    ("flat: Alps < P40 levelled", "srtm3_alps_n47e009.tif", 1.0, 2560, flattened),
    ("nodata: Slovenia lidar (NaN holes)", "lidar_slovenia_1m_float32.tif", 0.01, 2000, lambda d, nd: d),
    ("nodata: gully lidar (72 % NoData)", "lidar_gully_3m_float32.tif", 0.01, 2048, lambda d, nd: d),
]


def timed(call: Callable[[], object]) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    source_dir = dem_dir()
    if not source_dir.is_dir():
        raise SystemExit(f"no DEM directory at {source_dir} (set RYK_DEM_DIR)")
    gdal = Gdal()
    jpegls = JpegLsPeer()
    with tempfile.TemporaryDirectory(prefix="ryk-decode-speed-") as tmp:
        cases = []
        for label, name, precision, side, make in CASES:
            if args.only not in label:
                continue
            raster = gdal.read(str(source_dir / name))
            nodata = raster.nodata
            data = make(mirrored(raster.data, side, side), nodata)
            path = Path(tmp) / f"{len(cases)}.ryk"
            path.write_bytes(ryk.encode_array(data, precision, nodata=nodata, context="compact"))
            values, mask = ryk.read_quantized(str(path), None, 1)
            valid = mask == 0
            ints = peer_input(values, valid, data, nodata, precision)
            handle = jpegls.encode(ints) if jpegls.unsupported(ints) is None else None
            if handle is not None:
                back = jpegls.decode(handle)
                if not np.array_equal(back, ints.ints):
                    raise SystemExit(f"{label}: JPEG-LS does not give back the quantized grid")
            cases.append((label, path, data.size, int(valid.sum()), handle))

        ops: list[tuple[str, Callable]] = [
            ("read_quantized 1t", lambda p, h: ryk.read_quantized(str(p), None, 1)),
            ("read 1t", lambda p, h: ryk.read(str(p), None, 1)),
            ("read 2t", lambda p, h: ryk.read(str(p), None, 2)),
            ("JPEG-LS", lambda p, h: jpegls.decode(h) if h is not None else None),
        ]
        seconds: dict[tuple[int, str], list[float]] = {}
        for _ in range(args.rounds + 1):  # the first round warms up and is dropped
            for c, (_, path, _, _, handle) in enumerate(cases):
                for op, call in ops:
                    seconds.setdefault((c, op), []).append(timed(lambda: call(path, handle)))

        print(f"medians of {args.rounds} rounds; MP/s over all pixels; ryk {ryk.version()}")
        header = f"{'case':36} {'MP':>5} {'bpp ryk':>8} {'bpp LS':>7}" + "".join(f" {op:>17}" for op, _ in ops)
        print(header + f" {'read 2t/1t':>10} {'rq/LS':>6}")
        for c, (label, path, pixels, valid_px, handle) in enumerate(cases):
            mps = {op: pixels / 1e6 / statistics.median(seconds[(c, op)][1:]) for op, _ in ops}
            bpp = path.stat().st_size * 8 / max(valid_px, 1)
            ls_bpp = f"{len(handle) * 8 / max(valid_px, 1):7.3f}" if handle is not None else f"{'-':>7}"
            cells = "".join(f" {mps[op]:17.1f}" if (op != "JPEG-LS" or handle is not None) else f" {'-':>17}"
                            for op, _ in ops)
            ratio = mps["read_quantized 1t"] / mps["JPEG-LS"] if handle is not None else float("nan")
            print(f"{label:36} {pixels / 1e6:5.2f} {bpp:8.3f} {ls_bpp}{cells} {mps['read 2t'] / mps['read 1t']:10.2f}"
                  f" {ratio:6.2f}")


if __name__ == "__main__":
    main()
