"""One raster larger than a machine's memory, encoded on a Dask cluster.

``encode_large`` (re-exported as ``ryk.dask.encode_large``) codes stripes of 512
rows of one source as tasks on the workers: each task reads its own rows
through GDAL and codes them with the compact model. The client receives the
coded stripes, writes them in order and the block index last. The file is byte
for byte the one ``ryk.encode(source, output, precision, context="compact")``
writes on one machine.
"""
from __future__ import annotations

import argparse
import json
import math
import os
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

try:
    import distributed
except ImportError as _error:  # pragma: no cover - depends on the environment
    raise ImportError('ryk.dask needs the dask extra: pip install "ryk[dask]"') from _error

from ryk import _ryk

STRIPE_ROWS = 512
"""Rows of one stripe: one row of superblocks."""

__all__ = ["encode_large", "main"]


def _encode_task(source: str, first_stripe: int, count: int, precision: float, tune: str = "balanced") -> list[Any]:
    """Runs on a worker: stripes [first_stripe, first_stripe + count) coded with as many threads as the worker has."""
    try:
        threads = max(1, int(distributed.get_worker().state.nthreads))
    except ValueError:  # not on a worker (a synchronous scheduler)
        threads = 0
    return _ryk._encode_stripes(source, first_stripe, count, precision=precision, num_threads=threads, tune=tune)


@contextmanager
def _client_for(client: distributed.Client | None) -> Iterator[distributed.Client]:
    if client is not None:
        yield client
        return
    try:
        yield distributed.default_client()
        return
    except ValueError:
        pass
    with distributed.LocalCluster() as cluster, distributed.Client(cluster) as local:
        yield local


def encode_large(source: str | os.PathLike[str], output: str | os.PathLike[str], precision: float = 1.0, *,
                 client: distributed.Client | None = None, rows_per_task: int = STRIPE_ROWS, retries: int = 2,
                 **options: Any) -> _ryk.EncodeResult:
    """Encodes one raster with the compact model, its stripes of rows coded as tasks on a Dask cluster.

    Runs on `client`, else the current default ``distributed`` client, else a
    ``LocalCluster`` started for the call. `rows_per_task` (rounded up to a
    multiple of 512) sets how many rows one task reads and codes; each task
    uses as many threads as its worker has. `options` may only repeat the
    compact model's own (``context="compact"``, ``pipeline="predictor"``) and
    set its ``tune`` (as ``ryk.encode``).

    The source must be readable under the same path on every worker. The
    client holds the stripes that arrive before their predecessors; at most two
    tasks per worker thread are in flight, which bounds that memory. A task
    that fails is tried again up to `retries` times; if it still fails, the
    error is raised and no output is left (the file is written under
    ``<output>.ryk-partial`` and renamed only when complete). A value that does
    not fit at this precision raises ``ValueError`` as ``ryk.encode`` does.
    Returns the ``EncodeResult`` of the finished file."""
    tune = options.pop("tune", "balanced")
    if tune not in ("balanced", "small", "fast"):
        raise ValueError(f'tune must be "balanced", "small" or "fast", not "{tune}"')
    for key, value in options.items():
        if (key, value) not in {("context", "compact"), ("pipeline", "predictor")}:
            raise ValueError(f"encode_large codes the compact model only: option {key}={value!r} is not supported")
    if rows_per_task < 1:
        raise ValueError("rows_per_task must be at least 1")
    path = os.fspath(source)
    writer = _ryk._StripeWriter(path, output, precision=precision)
    stripes_per_task = math.ceil(rows_per_task / STRIPE_ROWS)
    tasks = [(first, min(stripes_per_task, writer.stripe_count - first))
             for first in range(0, writer.stripe_count, stripes_per_task)]
    try:
        _run(writer, path, tasks, precision, tune, client, retries)
    except BaseException:
        writer.abort()  # the partial file goes now, not when the traceback does
        raise
    return writer.finish()


def _run(writer: _ryk._StripeWriter, path: str, tasks: list[tuple[int, int]], precision: float, tune: str,
         client: distributed.Client | None, retries: int) -> None:
    with _client_for(client) as c:
        threads = sum(c.nthreads().values()) or 1
        pending = iter(tasks)
        in_flight = distributed.as_completed()
        futures = []

        def submit_next() -> bool:
            task = next(pending, None)
            if task is None:
                return False
            future = c.submit(_encode_task, path, task[0], task[1], precision, tune, retries=retries, pure=False)
            futures.append(future)
            in_flight.add(future)
            return True

        try:
            for _ in range(2 * threads):
                if not submit_next():
                    break
            for future in in_flight:
                for stripe in future.result():
                    writer.write(stripe)
                future.release()
                submit_next()
        finally:
            c.cancel(futures)


def main(argv: list[str] | None = None) -> int:
    """``encode-large SOURCE OUTPUT [--scheduler ADDRESS] [--precision P] [--rows-per-task N] [--json]``"""
    parser = argparse.ArgumentParser(prog="ryk encode-large",
                                     description="Encode one raster with the compact model on a Dask cluster, "
                                                 "its stripes of 512 rows coded as tasks on the workers")
    parser.add_argument("source", help="source raster (STRIPEONE_KEEP is coded); every worker must see this path")
    parser.add_argument("output", help="the .ryk file to write (on the client)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of a running Dask scheduler (default: a local cluster)")
    parser.add_argument("-p", "--precision", type=float, default=1.0, help="quantization step (max error = p / 2)")
    parser.add_argument("--rows-per-task", type=int, default=STRIPE_ROWS, help="rows one task reads and codes")
    parser.add_argument("--retries", type=int, default=2, help="retries of a task that failed")
    parser.add_argument("--json", action="store_true", help="print the result as JSON")
    args = parser.parse_args(argv)
    client = distributed.Client(args.scheduler) if args.scheduler else None
    try:
        result = encode_large(args.source, args.output, args.precision, client=client,
                              rows_per_task=args.rows_per_task, retries=args.retries)
    except (ValueError, OSError, RuntimeError) as error:
        print(f"ryk: {error}", file=sys.stderr)
        return 2
    finally:
        if client is not None:
            client.close()
    if args.json:
        print(json.dumps(result.to_dict()))
    else:
        print(f"{args.source} -> {args.output}: {result.width} x {result.height}, {result.output_bytes} bytes, "
              f"{result.total_blocks} blocks")
    return 0


if __name__ == "__main__":
    from ryk._dask_large import main as _main  # through the package, so that tasks pickle by module name
    sys.exit(_main())
