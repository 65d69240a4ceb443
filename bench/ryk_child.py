"""One ryk measurement in a process of its own, so that the parent reads this
process's peak resident memory alone (os.wait4). Prints one JSON line.

    ryk_child.py noop
    ryk_child.py encode SOURCE OUTPUT PRECISION PIPELINE CONTEXT THREADS RUNS
    ryk_child.py decode FILE THREADS RUNS [X Y WIDTH HEIGHT]

encode times are the codec's own: EncodeResult.time_total_ms - time_load_ms
(quantizing, coding and writing, without reading the source raster);
decode times are the wall time of ryk.read_quantized.
"""

from __future__ import annotations

import json
import sys
import time

import numpy  # noqa: F401  (read_quantized hands back NumPy arrays)
import ryk


def main(argv: list[str]) -> dict:
    op = argv[0]
    if op == "noop":
        return {}
    if op == "encode":
        source, output, precision, pipeline, context, threads, runs = argv[1:8]
        times, size = [], 0
        for _ in range(int(runs)):
            result = ryk.encode(source, output, float(precision), pipeline, context, False, int(threads))
            times.append(result.time_total_ms - result.time_load_ms)
            size = result.output_bytes
        return {"times_ms": times, "bytes": size}
    if op == "decode":
        path, threads, runs = argv[1], int(argv[2]), int(argv[3])
        region = tuple(int(v) for v in argv[4:8]) if len(argv) >= 8 else None
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            values, mask = ryk.read_quantized(path, region, threads)
            times.append((time.perf_counter() - start) * 1e3)
            del values, mask
        return {"times_ms": times}
    raise SystemExit(f"unknown operation {op}")


if __name__ == "__main__":
    print(json.dumps(main(sys.argv[1:])))
