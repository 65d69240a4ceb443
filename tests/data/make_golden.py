"""Makes the frozen .ryk files of tests/data (run once; the files are committed).

A 150 x 90 terrain with NoData holes (a pond, single pixels, a NoData first
pixel) is encoded in each coding mode. test_golden_decode.cpp pins the decoded
grid of each file, so any change that breaks reading existing files fails.
Usage: PYTHONPATH=build/python .venv/bin/python tests/data/make_golden.py
"""
import math
import sys
import tempfile
from pathlib import Path

import ryk

HERE = Path(__file__).resolve().parent
MODES = {
    "simple_p1": dict(precision=1.0),
    "extended_p0_1": dict(precision=0.1, context="extended"),
    "simple_p0_25_fixed": dict(precision=0.25, disable_quadtree=True),
    "wavelet_p2": dict(precision=2.0, pipeline="wavelet"),
    "compact_p0_01": dict(precision=0.01, context="compact"),
}


def main() -> int:
    with tempfile.TemporaryDirectory() as tmp:
        src = Path(tmp) / "golden.asc"
        rows = []
        for y in range(90):
            row = []
            for x in range(150):
                hole = (x - 100) ** 2 + (y - 40) ** 2 < 60 or (x, y) in {(0, 0), (7, 3), (149, 89)}
                z = 820 + 35 * math.sin(x / 9.0) + 22 * math.cos(y / 7.0) + 0.4 * x * math.sin(y / 13.0)
                row.append("-9999" if hole else f"{z:.3f}")
            rows.append(" ".join(row))
        src.write_text("ncols 150\nnrows 90\nxllcorner 300000\nyllcorner 5000000\ncellsize 2\n"
                       "NODATA_value -9999\n" + "\n".join(rows) + "\n")
        for name, options in MODES.items():
            ryk.encode(str(src), str(HERE / f"golden_{name}.ryk"), **options)
    return 0


if __name__ == "__main__":
    sys.exit(main())
