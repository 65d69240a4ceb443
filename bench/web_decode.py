"""Decode speed of the browser build against the native library, and its download size.

    PYTHONPATH=build/python .venv/bin/python bench/web_decode.py [DEM.tif] [--precision P] [--repeat N] [--warmup W]

Encodes the DEM (default: the shared SRTM Alps tile, else a synthetic
2048 x 2048 terrain) with the compact model, then reports in one run:
megapixels per second of the whole grid decoded natively on one thread
(ryk.read_quantized, median of N, before and after the browser: the faster
of the two), in headless Chromium by the WebAssembly build on the page's
thread and in the worker pool (check.html?repeat=N: range requests to a
local server, decode and window assembly included), and the gzipped bytes
of ryk-wasm.wasm plus the JavaScript module. Chromium
first runs WebAssembly from a quick baseline compiler and replaces the hot
functions with optimised code a little later (seconds later on a busy
machine): the page reads the grid W times untimed before the N timed reads,
and the first read's speed is reported beside them. Needs build/web
(bash tools/build-web.sh) and Chromium. A benchmark, not a test: figures vary
with the machine and its load.
"""
from __future__ import annotations

import argparse
import gzip
import re
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
import ryk
from ryk.serve import RangeServer

ROOT = Path(__file__).resolve().parents[1]
WEB = ROOT / "build" / "web"
sys.path.insert(0, str(ROOT / "tests" / "python"))
from chromium_page import ChromiumPage  # noqa: E402

DEFAULT_DEM = ROOT.parent / "shared" / "data" / "dem" / "srtm3_alps_n47e009.tif"
MODULE_FILES = ["ryk-wasm.wasm", "ryk-wasm.js", "ryk.js", "directory.js", "decoder.js", "pixels.js",
                "decode-worker.js", "module-worker-environment.js"]


def synthetic(size: int = 2048) -> np.ndarray:
    y, x = np.mgrid[0:size, 0:size].astype(np.float64)
    rng = np.random.default_rng(7)
    return 1200 + 400 * np.sin(x / 150) * np.cos(y / 110) + 0.1 * x + rng.normal(0, 0.8, (size, size))


def browser_mpps(url: str) -> tuple[float, float]:
    """Megapixels per second of the timed reads and of the first read."""
    with ChromiumPage(url) as page:
        title = page.wait_title("ryk:pending", 600)
        if title.startswith("ryk-error:"):
            raise RuntimeError(title)
        text = page.evaluate("document.getElementById('timing').textContent")
    m = re.search(r"(?:^| )mpps=([0-9.]+) first_mpps=([0-9.]+)", text or "")
    if not m:
        raise RuntimeError(f"no timing in the page: {text!r}")
    return float(m.group(1)), float(m.group(2))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dem", nargs="?", type=Path)
    parser.add_argument("--precision", type=float, default=0.01)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--warmup", type=int, default=30,
                        help="untimed reads in the browser before the timed ones (default 30)")
    args = parser.parse_args()
    if not (WEB / "ryk-wasm.wasm").exists():
        sys.exit(f"{WEB} is missing: run bash tools/build-web.sh")

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        path = root / "bench.ryk"
        dem = args.dem or (DEFAULT_DEM if DEFAULT_DEM.exists() else None)
        if dem is not None:
            ryk.encode(dem, path, precision=args.precision, context="compact")
            label = dem.name
        else:
            path.write_bytes(ryk.encode_array(synthetic(), args.precision, context="compact"))
            label = "synthetic 2048 x 2048"
        info = ryk.info(path)
        pixels = info.width * info.height

        def native_mpps() -> float:
            times = []
            for _ in range(args.repeat):
                start = time.perf_counter()
                ryk.read_quantized(path, num_threads=1)
                times.append(time.perf_counter() - start)
            return pixels / statistics.median(times) / 1e6

        # Measured before and after the browser, the faster kept: on a shared
        # machine the load changes meanwhile, and the faster native figure
        # gives the browser's share no undue credit.
        native_before = native_mpps()

        (root / "web").symlink_to(WEB, target_is_directory=True)
        with RangeServer(root) as server:
            threading.Thread(target=server.serve_forever, daemon=True).start()
            try:
                page = f"{server.url}/web/check.html?src=/bench.ryk&repeat={args.repeat}&warmup={args.warmup}"
                main_thread, main_first = browser_mpps(page + "&workers=0")
                pool, _ = browser_mpps(page)
            finally:
                server.shutdown()
        native = max(native_before, native_mpps())

    size = sum(len(gzip.compress((WEB / f).read_bytes(), 9)) for f in MODULE_FILES)
    print(f"file: {label}, {info.width} x {info.height}, compact at {args.precision}")
    print(f"native, 1 thread (ryk.read_quantized):        {native:8.1f} MP/s")
    print(f"WebAssembly in Chromium, page's thread:        {main_thread:8.1f} MP/s ({main_thread / native:.0%} of native)"
          f" after {args.warmup} reads")
    print(f"  its first read:                              {main_first:8.1f} MP/s ({main_first / native:.0%} of native)")
    print(f"WebAssembly in Chromium, worker pool:          {pool:8.1f} MP/s after {args.warmup} reads")
    print(f"download, gzipped (.wasm + JavaScript module): {size / 1000:8.1f} KB")


if __name__ == "__main__":
    main()
