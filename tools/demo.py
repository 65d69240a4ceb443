"""The main job: encode a DEM, summarise the file, decode a region, verify.

Usage: demo.py [RASTER] [PRECISION]. Without a raster, a realistic synthetic
terrain (2048 x 2048 float32 metres, fractal relief with valleys, a lake and
scattered NoData holes) is generated first.
"""
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
CLI = Path(os.environ.get("RYK_CLI", ROOT / "build" / "tools" / "cli" / "ryk"))


def synthetic_terrain(path: Path, size: int = 2048, seed: int = 2026) -> Path:
    """Fractal terrain as an ESRI float grid (.flt + .hdr), which GDAL reads."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:size, 0:size] / size
    z = np.zeros((size, size))
    for octave in range(1, 9):  # value noise, octaves of halving amplitude
        n = 2 ** octave + 1
        coarse = rng.standard_normal((n, n))
        idx = np.linspace(0, n - 1, size)
        i0 = np.floor(idx).astype(int).clip(0, n - 2)
        t = idx - i0
        rows = coarse[i0] * (1 - t)[:, None] + coarse[i0 + 1] * t[:, None]
        z += (rows[:, i0] * (1 - t) + rows[:, i0 + 1] * t) * 900.0 / 1.9 ** octave
    z += 400 * np.abs(np.sin(3.1 * x + 1.7 * y))  # a ridge system
    z = 1200 + z - z.min() * 0.5
    elevation = np.round(z, 2).astype(np.float32)  # centimetre lidar-like values
    nodata = np.float32(-9999.0)
    lake = (x - 0.3) ** 2 + (y - 0.7) ** 2 < 0.004
    elevation[lake] = nodata
    holes = rng.random((size, size)) < 0.0005
    elevation[holes] = nodata
    elevation.tofile(path.with_suffix(".flt"))
    path.with_suffix(".hdr").write_text(
        f"ncols {size}\nnrows {size}\nxllcorner 500000\nyllcorner 4100000\ncellsize 1\n"
        f"NODATA_value {nodata}\nbyteorder LSBFIRST\n")
    return path.with_suffix(".flt")


def run(*args: str) -> None:
    print(f"$ ryk {' '.join(args)}", flush=True)
    subprocess.run([str(CLI), *args], check=True)
    print(flush=True)


def main() -> int:
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        if len(sys.argv) > 1:
            source = Path(sys.argv[1])
            precision = sys.argv[2] if len(sys.argv) > 2 else "1"
        else:
            print("Generating a 2048 x 2048 synthetic terrain with NoData holes ...\n", flush=True)
            source = synthetic_terrain(tmp / "terrain.flt")
            precision = "0.01"
        ryk_file = tmp / "terrain.ryk"
        run("encode", str(source), str(ryk_file), "--precision", precision)
        run("info", str(ryk_file))
        # A 256 x 256 region (or the whole grid, if smaller) at the grid's centre.
        info = json.loads(subprocess.run([str(CLI), "info", "--json", str(ryk_file)], check=True,
                                         capture_output=True, text=True).stdout)
        width, height = min(256, info["width"]), min(256, info["height"])
        x, y = (info["width"] - width) // 2, (info["height"] - height) // 2
        run("decode", str(ryk_file), str(tmp / "region.tif"), "--region", f"{x},{y},{width},{height}")
        run("verify", str(ryk_file), str(source))
    return 0


if __name__ == "__main__":
    sys.exit(main())
