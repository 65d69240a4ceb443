"""One ryk measurement in a process of its own, whose peak resident memory is
its own alone. Prints one JSON line.

    ryk_child.py isolate OPERATION ARGS...   (what the benchmark calls)
    ryk_child.py noop
    ryk_child.py encode SOURCE OUTPUT PRECISION PIPELINE CONTEXT THREADS RUNS
    ryk_child.py decode FILE THREADS RUNS [X Y WIDTH HEIGHT]

RUNS is a count of timed runs, or WARMUP+COUNT to run WARMUP untimed calls first.

encode times are the codec's own: EncodeResult.time_total_ms - time_load_ms
(quantizing, coding and writing, without reading the source raster);
decode times are the wall time of ryk.read_quantized.

Why "isolate": Linux starts a new program's peak RSS at the peak of the
process that launched it (exec keeps the larger of the two), so a child of
the benchmark, which holds the large grids, would report the benchmark's
peak. "isolate" runs in a small Python process that launches the operation
as its own child and adds that child's ru_maxrss (os.wait4) to its answer.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time


def isolate(argv: list[str]) -> dict:
    proc = subprocess.Popen([sys.executable, __file__, *argv], stdout=subprocess.PIPE)
    out = proc.stdout.read()
    proc.stdout.close()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} exited with {proc.returncode}")
    answer = json.loads(out)
    answer["peak_kib"] = usage.ru_maxrss  # KiB on Linux
    return answer


def parse_runs(spec: str) -> tuple[int, int]:
    warmup, _, count = spec.rpartition("+")
    return int(warmup or 0), int(count)


def main(argv: list[str]) -> dict:
    op = argv[0]
    if op == "isolate":
        return isolate(argv[1:])
    import numpy  # noqa: F401  (read_quantized hands back NumPy arrays)
    import ryk

    if op == "noop":
        return {}
    if op == "encode":
        source, output, precision, pipeline, context, threads, runs = argv[1:8]
        warmup, count = parse_runs(runs)
        times, size = [], 0
        for i in range(warmup + count):
            result = ryk.encode(source, output, float(precision), pipeline, context, False, int(threads))
            if i >= warmup:
                times.append(result.time_total_ms - result.time_load_ms)
            size = result.output_bytes
        return {"times_ms": times, "bytes": size}
    if op == "decode":
        path, threads = argv[1], int(argv[2])
        warmup, count = parse_runs(argv[3])
        region = tuple(int(v) for v in argv[4:8]) if len(argv) >= 8 else None
        times = []
        for i in range(warmup + count):
            start = time.perf_counter()
            values, mask = ryk.read_quantized(path, region, threads)
            elapsed = (time.perf_counter() - start) * 1e3
            del values, mask
            if i >= warmup:
                times.append(elapsed)
        return {"times_ms": times}
    raise SystemExit(f"unknown operation {op}")


if __name__ == "__main__":
    print(json.dumps(main(sys.argv[1:])))
