"""Writes the .ryk fixtures of the JavaScript tests and what they must decode to.

Run once with the library's Python module (PYTHONPATH=build/python python
web/test/data/make_fixtures.py); the files are committed, so that a change that
breaks reading them in the browser fails a test. expected.json holds, per file,
the header fields, the block index's geometry, and for several windows the
SHA-256 of the window as little-endian float32 (every NaN as 0x7fc00000),
its NaN count and its sum (binary64, row-major) as ryk.read gives them.
"""

import hashlib
import json
import pathlib

import numpy as np
import ryk

HERE = pathlib.Path(__file__).parent
WKT = 'LOCAL_CS["fixture metres"]'


def terrain(width, height, seed):
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    rng = np.random.default_rng(seed)
    z = 800 + 120 * np.sin(x / 37.0) * np.cos(y / 53.0) + 0.4 * x - 0.25 * y
    return z + rng.normal(0, 0.04, size=z.shape)


def window_record(path, region):
    a = ryk.read(path, region=region)
    info = ryk.info(path)
    nan = np.isnan(a)
    if info.nodata_value is not None and not np.isnan(info.nodata_value):
        nan |= a == info.nodata_value
    f32 = a.astype("<f4")
    f32[nan] = np.float32("nan")
    bits = f32.view("<u4").copy()
    bits[nan] = 0x7FC00000
    finite = f32[~nan].astype(np.float64)
    return {"window": list(region), "sha256": hashlib.sha256(bits.tobytes()).hexdigest(),
            "nan": int(nan.sum()), "sum": float(sum(finite.tolist()))}


def main():
    records = {}
    # Compact model, NoData holes, four superblocks (two of them thin), at 0.1.
    z = terrain(600, 530, 1)
    z[40:90, 100:180] = -9999.0
    z[500:530, 590:600] = -9999.0
    (HERE / "compact_nodata.ryk").write_bytes(
        ryk.encode_array(z, 0.1, context="compact", nodata=-9999.0,
                         transform=(500000.0, 2.0, 0.0, 4100000.0, 0.0, -2.0), crs_wkt=WKT))
    # Simple model with its quadtree of blocks, no NoData, at 1.
    (HERE / "simple.ryk").write_bytes(
        ryk.encode_array(terrain(300, 200, 2), 1.0, context="simple"))
    # Compact model, two superblocks of format 23 (static codes) with fitted
    # taps, at 0.01: rough terrain on the left, where the WebAssembly build sums
    # the taps in 32-bit integers, and the same climbing 300 m a pixel on the
    # right, where those sums could overflow and it sums in doubles.
    y, x = np.mgrid[0:24, 0:1024].astype(np.float64)
    z = 800 + 120 * np.sin(x / 37.0) * np.cos(y / 53.0) + 0.4 * x - 0.25 * y
    z += np.random.default_rng(3).normal(0, 0.5, size=z.shape)
    z[:, 512:] += 300.0 * (x[:, 512:] - 512)
    (HERE / "compact_static.ryk").write_bytes(ryk.encode_array(z, 0.01, context="compact"))
    windows = {"compact_nodata.ryk": [(0, 0, 600, 530), (500, 0, 200, 100), (90, 30, 100, 70), (599, 529, 1, 1)],
               "simple.ryk": [(0, 0, 300, 200), (250, 150, 100, 100)],
               "compact_static.ryk": [(0, 0, 1024, 24), (500, 5, 30, 10)]}
    for name, regions in windows.items():
        path = str(HERE / name)
        info = ryk.info(path)
        records[name] = {
            "width": info.width, "height": info.height, "precision": info.precision,
            "nodata": info.nodata_value, "wkt": info.wkt_projection,
            "size": (HERE / name).stat().st_size,
            "windows": [window_record(path, r) for r in regions],
        }
    (HERE / "expected.json").write_text(json.dumps(records, indent=1) + "\n")


if __name__ == "__main__":
    main()
