"""Decode speed and size of the compact model beside its peers, in one run.

    python bench/decode_speed.py [--rounds N] [--only SUBSTRING] [--before-python DIR]

For a rough DEM, a flat one and NoData-riddled ones, each a mosaic (mirrored
tiles) large enough to give two threads several superblocks each, prints per
case one line per coding, with its bits per valid pixel and its decode speed
on one thread in megapixels per second (over all pixels of the grid):
  ryk <tune>         ryk.read_quantized of the compact file written with
                     tune "balanced" (the default), "small" and "fast"
  ryk before         the same for the file the build in --before-python DIR
                     writes by default (coded there, decoded here)
  read 1t / read 2t  ryk.read (float64 elevations) of the default file on one
                     and two threads, and their ratio
  JPEG-LS, HTJ2K, JPEG XL e9, pcodec
                     the same quantized integers, lossless, offset to
                     non-negative values as bench/peers.py does (NoData 0)
  LERC, SZ3, SPERR, ZFP
                     the source elevations (float32) at the maximum error ryk
                     guarantees, precision / 2; SZ3, SPERR and ZFP keep no
                     NoData mask: their NoData pixels hold the compact
                     decoder's fill and the mask is not counted
and the smallest and the fastest of them. Every decode runs once per round,
interleaved with the others, so that a machine busy with other work slows
all of them alike; figures are medians of the rounds. Inputs come from
../shared/data/dem (or $RYK_DEM_DIR) and live in a temporary directory only.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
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
from peers import (Htj2kPeer, JpegLsPeer, JpegXlE9Peer, PcodecPeer, Peer, bounded_peers,  # noqa: E402
                   peer_input)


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


def holed(data: np.ndarray, nodata: float | None) -> tuple[np.ndarray, float]:
    """Holes cut out: discs of NoData (-32768) over about 40 % of the grid, at fixed places."""
    rng = np.random.default_rng(33)
    yy, xx = np.mgrid[0:data.shape[0], 0:data.shape[1]]
    mask = np.zeros(data.shape, bool)
    while mask.mean() < 0.4:
        cy, cx = rng.integers(0, data.shape[0]), rng.integers(0, data.shape[1])
        r = rng.integers(20, 150)
        mask |= (yy - cy) ** 2 + (xx - cx) ** 2 < r * r
    out = data.astype(np.float32)
    out[mask] = -32768
    return out, -32768.0


# (label, source file, precision, mosaic side, make: (data, nodata) -> data or (data, new nodata))
CASES = [
    ("rough: Alps mosaic", "srtm3_alps_n47e009.tif", 1.0, 2560, lambda d, nd: d),
    ("flat: Alps < P40 levelled", "srtm3_alps_n47e009.tif", 1.0, 2560, flattened),
    ("nodata: Alps with holes (40 %)", "srtm3_alps_n47e009.tif", 1.0, 2560, holed),
    ("nodata: Slovenia lidar (NaN holes)", "lidar_slovenia_1m_float32.tif", 0.01, 2000, lambda d, nd: d),
    ("nodata: gully lidar (72 % NoData)", "lidar_gully_3m_float32.tif", 0.01, 2048, lambda d, nd: d),
]


def timed(call: Callable[[], object]) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


BEFORE_ENCODE = """
import sys, numpy as np, ryk
data = np.load(sys.argv[1])
nodata = None if sys.argv[3] == "none" else float(sys.argv[3])
open(sys.argv[2], "wb").write(ryk.encode_array(data, float(sys.argv[4]), nodata=nodata, context="compact"))
"""


def encode_before(python_dir: Path, data: np.ndarray, nodata: float | None, precision: float, out: Path) -> None:
    """The default compact file of the build whose Python module is in python_dir."""
    source = out.with_suffix(".npy")
    np.save(source, data)
    env = dict(os.environ, PYTHONPATH=str(python_dir))
    subprocess.run([sys.executable, "-c", BEFORE_ENCODE, str(source), str(out), "none" if nodata is None else repr(nodata),
                    repr(precision)], check=True, env=env)
    source.unlink()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", default="")
    parser.add_argument("--before-python", type=Path, default=None,
                        help="the build/python directory of an earlier build: its default file as 'ryk before'")
    args = parser.parse_args()
    source_dir = dem_dir()
    if not source_dir.is_dir():
        raise SystemExit(f"no DEM directory at {source_dir} (set RYK_DEM_DIR)")
    gdal = Gdal()
    peers: list[Peer] = [JpegLsPeer(), Htj2kPeer(), JpegXlE9Peer(), PcodecPeer(), *bounded_peers()]
    tunes = ["balanced", "small", "fast"]
    with tempfile.TemporaryDirectory(prefix="ryk-decode-speed-") as tmp:
        # Per case: label, pixels, valid pixels, {coding: (bytes, decode call)}
        cases = []
        for label, name, precision, side, make in CASES:
            if args.only not in label:
                continue
            raster = gdal.read(str(source_dir / name))
            nodata = raster.nodata
            made = make(mirrored(raster.data, side, side), nodata)
            data, nodata = made if isinstance(made, tuple) else (made, nodata)
            codings: dict[str, tuple[int, Callable[[], object]]] = {}
            default = None
            for tune in tunes:
                path = Path(tmp) / f"{len(cases)}_{tune}.ryk"
                path.write_bytes(ryk.encode_array(data, precision, nodata=nodata, context="compact", tune=tune))
                codings[f"ryk {tune}"] = (path.stat().st_size, lambda p=path: ryk.read_quantized(str(p), None, 1))
                default = default or path
            if args.before_python is not None:
                path = Path(tmp) / f"{len(cases)}_before.ryk"
                encode_before(args.before_python, data, nodata, precision, path)
                codings["ryk before"] = (path.stat().st_size, lambda p=path: ryk.read_quantized(str(p), None, 1))
            codings["ryk read 1t"] = (default.stat().st_size, lambda p=default: ryk.read(str(p), None, 1))
            codings["ryk read 2t"] = (default.stat().st_size, lambda p=default: ryk.read(str(p), None, 2))
            values, mask = ryk.read_quantized(str(default), None, 1)
            valid = mask == 0
            inputs = peer_input(values, valid, data, nodata, precision)
            inputs.bounded = (values.astype(np.float64) * precision).astype(np.float32)
            inputs.bounded[valid] = data[valid].astype(np.float32)
            for peer in peers:
                why = peer.unsupported(inputs)
                if why is not None:
                    print(f"{label}: {peer.name} sits out ({why})", file=sys.stderr)
                    continue
                handle = peer.encode(inputs)
                wrong = peer.check(inputs, peer.decode(handle))
                if wrong is not None:
                    raise SystemExit(f"{label}: {peer.name} does not give back its input: {wrong}")
                codings[peer.name] = (peer.size(handle), lambda p=peer, h=handle: p.decode(h))
            cases.append((label, data.size, int(valid.sum()), codings))

        seconds: dict[tuple[int, str], list[float]] = {}
        for _ in range(args.rounds + 1):  # the first round warms up and is dropped
            for c, (_, _, _, codings) in enumerate(cases):
                for coding, (_, call) in codings.items():
                    seconds.setdefault((c, coding), []).append(timed(call))

        print(f"medians of {args.rounds} rounds; MP/s over all pixels, one thread unless said; ryk {ryk.version()}")
        for c, (label, pixels, valid_px, codings) in enumerate(cases):
            print(f"\n{label}: {pixels / 1e6:.2f} MP, {valid_px / pixels:.0%} valid")
            mps = {k: pixels / 1e6 / statistics.median(seconds[(c, k)][1:]) for k in codings}
            bpp = {k: size * 8 / max(valid_px, 1) for k, (size, _) in codings.items()}
            ls = mps.get("JPEG-LS")
            print(f"  {'coding':14} {'bits/px':>8} {'MP/s':>8} {'/ JPEG-LS':>10} {'size / ryk':>10}")
            for k in codings:
                ratio = f"{mps[k] / ls:10.2f}" if ls else f"{'-':>10}"
                print(f"  {k:14} {bpp[k]:8.3f} {mps[k]:8.1f} {ratio} {bpp[k] / bpp['ryk balanced']:10.3f}")
            print(f"  read 2t / 1t: {mps['ryk read 2t'] / mps['ryk read 1t']:.2f}")
            others = [k for k in codings if not k.startswith("ryk")]
            smallest_peer = min(others, key=lambda k: bpp[k])
            fastest = max(codings, key=lambda k: mps[k] if k != "ryk read 2t" else 0)
            print(f"  smallest peer: {smallest_peer} ({bpp[smallest_peer]:.3f}); "
                  f"fastest decode: {fastest} ({mps[fastest]:.1f} MP/s)")


if __name__ == "__main__":
    main()
