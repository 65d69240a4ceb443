"""Dask for .ryk: tile sets encoded on a cluster, files read lazily as Dask and xarray arrays.

Needs the ``dask`` extra (``pip install "ryk[dask]"``): dask.distributed for
``encode_many``, dask.array for ``open``, xarray for ``open_xarray``.

Every path is read or written by whichever worker runs the task, so on a
cluster of several machines sources, outputs and ``.ryk`` files must sit on a
file system all of them see under the same path. Relative paths are made
absolute where the call is made, before any task is sent.

The command line is ``python -m ryk.dask SOURCES... --out DIR`` (also reached
as ``ryk encode-many``); see ``main``. ``encode_large`` (from ryk._dask_large,
also ``ryk encode-large``) spreads one raster too large for one machine over
the cluster.
"""
from __future__ import annotations

import argparse
import functools
import json
import math
import os
import sys
import time
import uuid
from collections.abc import Iterable, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

try:
    import dask.array as da
    import distributed
except ImportError as _error:  # pragma: no cover - depends on the environment
    raise ImportError('ryk.dask needs the dask extra: pip install "ryk[dask]"') from _error

import ryk
from ryk._dask_large import encode_large

if TYPE_CHECKING:
    import xarray

Chunks = int | tuple[int, int] | None
"""``chunks`` of ``open``: one side, (rows, columns) or None (512 x 512), each a multiple of 512."""

SUPERBLOCK = 512
"""Side of the superblocks a .ryk file is coded in; chunks of ``open`` are multiples of it."""

#: Exceptions that no retry can cure: a value that does not fit, a bad option,
#: a missing source. They fail a source at once; anything else (an I/O error,
#: a lost worker) is tried again up to ``retries`` times by Dask.
_FINAL_ERRORS = (ValueError, TypeError, FileNotFoundError)

_ENCODE_OPTIONS = {"pipeline", "context", "disable_quadtree", "tune"}

__all__ = ["SUPERBLOCK", "encode_many", "encode_large", "submit_encodes", "open", "open_xarray", "main"]


# ---------------------------------------------------------------------------
# Batch encode


def _output_paths(sources: Sequence[str], out_dir: Path) -> list[Path]:
    outputs = [out_dir / (Path(s).stem + ".ryk") for s in sources]
    seen: dict[Path, str] = {}
    for source, output in zip(sources, outputs):
        if output in seen:
            raise ValueError(f"sources {seen[output]!r} and {source!r} would both be written to {str(output)!r}")
        seen[output] = source
    return outputs


def _check_encode_options(options: dict[str, Any]) -> None:
    """Refuses unknown options; without ``context``, picks the model ``ryk encode`` writes."""
    unknown = sorted(set(options) - _ENCODE_OPTIONS)
    if unknown:
        raise TypeError(f"unknown encode options {unknown}: ryk.encode takes {sorted(_ENCODE_OPTIONS)}")
    if options.get("context") is None:
        options["context"] = ryk.default_context(options.get("pipeline", "predictor"))


def _worker_threads() -> int:
    """Threads of the Dask worker running the current task (1 outside a worker)."""
    try:
        return max(1, int(distributed.get_worker().state.nthreads))
    except (ValueError, AttributeError):
        return 1


def _is_complete(output: str) -> bool:
    """True when `output` is a whole .ryk file: its index is there and every block's CRC matches."""
    if not os.path.exists(output):
        return False
    try:
        return bool(ryk.verify(output).passed)
    except (RuntimeError, ValueError, OSError):
        return False


def _valid_pixels(path: str, threads: int) -> int:
    _, mask = ryk.read_quantized(path, None, threads)
    return int(mask.size - np.count_nonzero(mask))


def _encode_one(source: str, output: str, precision: float, overwrite: bool, options: dict[str, Any]) -> dict:
    """One source to one .ryk file on the current worker; returns its record.

    The file is written under a temporary name in the output directory and
    renamed once complete, so an interrupted task never leaves a partial file
    under the final name."""
    start = time.perf_counter()
    threads = _worker_threads()
    record: dict[str, Any] = {
        "source": source, "output": output, "status": "failed", "bytes_in": None, "bytes_out": None,
        "bits_per_valid_pixel": None, "seconds": None, "threads": threads, "error": None,
    }
    try:
        record["bytes_in"] = os.path.getsize(source)
    except OSError:
        pass
    try:
        if not overwrite and _is_complete(output):
            record["status"] = "skipped"
        else:
            tmp = os.path.join(os.path.dirname(output), f".{os.path.basename(output)}.{uuid.uuid4().hex}.part")
            try:
                ryk.encode(source, tmp, precision, num_threads=threads, **options)
                os.replace(tmp, output)
            finally:
                if os.path.exists(tmp):
                    os.remove(tmp)
            record["status"] = "encoded"
        record["bytes_out"] = os.path.getsize(output)
        valid = _valid_pixels(output, threads)
        record["bits_per_valid_pixel"] = record["bytes_out"] * 8 / valid if valid else math.nan
    except _FINAL_ERRORS as error:
        record["error"] = str(error)
    record["seconds"] = time.perf_counter() - start
    return record


def submit_encodes(client: distributed.Client, sources: Iterable[str | os.PathLike[str]],
                   out_dir: str | os.PathLike[str], precision: float = 1.0, *, overwrite: bool = False,
                   retries: int = 2, **options: Any) -> list[distributed.Future]:
    """Submits one encode task per source to `client` and returns their futures, in order.

    The building block of ``encode_many`` for callers that watch the batch
    themselves, e.g. with ``distributed.progress(futures)`` or on the dashboard
    (tasks are named ``ryk-encode-<stem>``). A future's result is the source's
    record; a future ends in error only for a failure Dask retried ``retries``
    times (an I/O error, a lost worker)."""
    _check_encode_options(options)
    paths: list[str] = [os.path.abspath(s) for s in sources]
    out = Path(out_dir).absolute()
    out.mkdir(parents=True, exist_ok=True)
    outputs = _output_paths(paths, out)
    batch = uuid.uuid4().hex[:8]
    keys = [f"ryk-encode-{Path(s).stem}-{batch}-{i}" for i, s in enumerate(paths)]
    return [client.submit(_encode_one, s, str(o), float(precision), bool(overwrite), dict(options),
                          key=k, retries=retries, pure=False)
            for s, o, k in zip(paths, outputs, keys)]


def _records(sources: Sequence[str], outputs: Sequence[Path], futures: Sequence) -> list[dict]:
    distributed.wait(futures)
    records = []
    for source, output, future in zip(sources, outputs, futures):
        if future.status == "finished":
            records.append(future.result())
        else:
            error = future.exception()
            records.append({"source": source, "output": str(output), "status": "failed", "bytes_in": None,
                            "bytes_out": None, "bits_per_valid_pixel": None, "seconds": None, "threads": None,
                            "error": str(error) or type(error).__name__})
    return records


def encode_many(sources: Iterable[str | os.PathLike[str]], out_dir: str | os.PathLike[str],
                precision: float = 1.0, *, client: distributed.Client | None = None, overwrite: bool = False,
                retries: int = 2, progress: bool = False, **options: Any) -> list[dict[str, Any]]:
    """Encodes every source raster into ``out_dir/<stem>.ryk``, one Dask task per source.

    Runs on `client`, else on the current default ``distributed`` client,
    else on a ``LocalCluster`` started (and closed) for the call. Each task
    encodes with as many threads as its worker has. `options` are those of
    ``ryk.encode`` (``pipeline``, ``context``, ``disable_quadtree``, ``tune``); without
    ``context``, the model ``ryk encode`` writes (``ryk.default_context``).

    Returns one record (a dict) per source, in the order given, with the keys
    ``source`` and ``output`` (absolute paths, as the workers open them), ``status`` (``"encoded"``, ``"skipped"`` or
    ``"failed"``), ``bytes_in`` (the source file's size), ``bytes_out``,
    ``bits_per_valid_pixel`` (output bits over the valid pixels; NaN for a
    file with none), ``seconds`` (on the worker), ``threads`` and ``error``
    (the message of a failed source, else None). ``pandas.DataFrame(records)``
    makes a table of them.

    A failing source never stops the others. A value that does not fit, a bad
    option or a missing source fails at once; any other error is retried up to
    `retries` times. With ``overwrite=False`` an existing output whose index
    is present and whose block checksums match is kept (``"skipped"``), so an
    interrupted batch resumes where it stopped. Outputs are written under a
    temporary name beside the final one (``.<name>.ryk.<random>.part``) and
    renamed when complete; a worker killed mid-file leaves only such a hidden
    part, never read again and safe to delete. `progress` shows Dask's
    progress bar while the batch runs."""
    _check_encode_options(options)
    paths: list[str] = [os.path.abspath(s) for s in sources]
    outputs = _output_paths(paths, Path(out_dir).absolute())
    if not paths:
        return []
    if client is not None:
        return _run(client, paths, outputs, out_dir, precision, overwrite, retries, progress, options)
    try:
        current = distributed.default_client()
    except ValueError:
        current = None
    if current is not None:
        return _run(current, paths, outputs, out_dir, precision, overwrite, retries, progress, options)
    with distributed.LocalCluster() as cluster, distributed.Client(cluster) as local:
        return _run(local, paths, outputs, out_dir, precision, overwrite, retries, progress, options)


def _run(client, sources, outputs, out_dir, precision, overwrite, retries, progress, options) -> list[dict]:
    futures = submit_encodes(client, sources, out_dir, precision, overwrite=overwrite, retries=retries, **options)
    try:
        if progress:
            distributed.progress(futures)
        return _records(sources, outputs, futures)
    finally:
        client.cancel(futures)


# ---------------------------------------------------------------------------
# Lazy reads


def _chunk_shape(chunks: Chunks) -> tuple[int, int]:
    if chunks is None:
        return SUPERBLOCK, SUPERBLOCK
    rows, cols = (chunks, chunks) if isinstance(chunks, (int, np.integer)) else tuple(chunks)
    for side in (rows, cols):
        if isinstance(side, bool) or not isinstance(side, (int, np.integer)) or side <= 0 or side % SUPERBLOCK:
            raise ValueError(f"chunks must be positive multiples of {SUPERBLOCK} (the superblock side), "
                             f"got {chunks!r}")
    return int(rows), int(cols)


def _splits(total: int, step: int) -> tuple[int, ...]:
    return tuple(min(step, total - start) for start in range(0, total, step)) or (0,)


def _is_remote(path: str) -> bool:
    return "://" in path or path.startswith("/vsi")


def _local_or_remote(path: str | os.PathLike[str]) -> str:
    """A local path made absolute (the workers may run elsewhere in the tree); a URL as it is."""
    text = os.fspath(path)
    return text if _is_remote(text) else os.path.abspath(text)


@functools.lru_cache(maxsize=16)
def _opened(path: str, token: str) -> ryk.Dataset:
    """The file opened once per process and version (`token`): its directory is read once, and
    every chunk of it this process computes reads through it (reads are thread-safe)."""
    return ryk.open(path)


def _decode_region(path: str, token: str, region: tuple[int, int, int, int]) -> np.ndarray:
    """One chunk: the region (x, y, width, height) of the file, decoded on one thread."""
    return _opened(path, token).read(region, num_threads=1)


def _read_block(path: str, token: str, block_info=None) -> np.ndarray:
    (y0, y1), (x0, x1) = block_info[None]["array-location"]
    return _decode_region(path, token, (x0, y0, x1 - x0, y1 - y0))


def open(path: str | os.PathLike[str], chunks: Chunks = None) -> da.Array:  # noqa: A001 - ryk.dask.open
    """The elevations of a .ryk file as a lazy ``dask.array.Array``: float64, NoData as ``ryk.read`` gives it.

    `chunks` is one side or (rows, columns), each a multiple of 512 so that a
    chunk is whole superblocks (default 512 x 512, one superblock per chunk:
    a slice then decodes only the superblocks it meets). Each chunk is one
    region decode, run on whichever worker computes it."""
    from dask.base import tokenize

    path = _local_or_remote(path)
    info = ryk.info(path)
    rows, cols = _chunk_shape(chunks)
    if _is_remote(path):
        version = tokenize(path, info.index_offset, info.total_payload_bytes)
    else:
        stat = os.stat(path)
        version = tokenize(path, stat.st_size, stat.st_mtime_ns)
    name = "ryk-read-" + tokenize(version, rows, cols)
    return da.map_blocks(_read_block, path, version, name=name, dtype=np.float64,
                         chunks=(_splits(info.height, rows), _splits(info.width, cols)),
                         meta=np.empty((0, 0), dtype=np.float64))


def _gdal_transform(info) -> tuple[float, float, float, float, float, float]:
    t = info.transform
    return (t.origin_x, t.pixel_width, t.rotation_x, t.origin_y, t.rotation_y, t.pixel_height)


def open_xarray(path: str | os.PathLike[str], chunks: Chunks = None) -> xarray.DataArray:
    """The file as a lazy ``xarray.DataArray`` named ``elevation``, dims (``y``, ``x``).

    ``x``/``y`` are pixel-centre coordinates from the geotransform (left out
    when the geotransform is rotated). Georeferencing is in the CF form
    rioxarray reads: a ``spatial_ref`` coordinate with ``crs_wkt`` and
    ``spatial_ref`` (the WKT) and ``GeoTransform`` (the six coefficients in
    GDAL's order, as text), named by the array's ``grid_mapping`` attribute.
    The array's attributes also hold ``crs_wkt``, ``transform`` (the same
    coefficients in the order of rasterio's ``Affine``, as rioxarray writes
    them: pixel width, row rotation, x origin, column rotation, pixel height,
    y origin), ``precision`` and, when the file has one, the NoData value as
    ``_FillValue`` and ``nodata``. `chunks` as for ``open``."""
    try:
        import xarray as xr
    except ImportError as error:
        raise ImportError('ryk.dask.open_xarray needs xarray, part of the dask extra: pip install "ryk[dask]"') \
            from error

    from .xarray_backend import georeferencing

    path = _local_or_remote(path)
    info = ryk.info(path)
    data = open(path, chunks)
    coords, attrs = georeferencing(info.width, info.height, _gdal_transform(info), info.wkt_projection,
                                   info.precision, info.nodata_value)
    return xr.DataArray(data, dims=("y", "x"), coords=coords, attrs=attrs, name="elevation")


# ---------------------------------------------------------------------------
# Command line


def main(argv: Sequence[str] | None = None) -> int:
    """``encode-many SOURCES... --out DIR [--scheduler ADDRESS] [--precision P] ...``

    Prints one line per source (``--json``: one JSON record per line) and
    exits with 0 when every source was encoded or skipped, 1 when any failed,
    2 on usage errors."""
    parser = argparse.ArgumentParser(prog="ryk encode-many",
                                     description="Encode many rasters into .ryk files on a Dask cluster")
    parser.add_argument("sources", nargs="+", metavar="SOURCE", help="source rasters (band 1 is coded)")
    parser.add_argument("--out", required=True, metavar="DIR", help="directory of the .ryk files (<stem>.ryk)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of a running Dask scheduler (default: a local cluster)")
    parser.add_argument("-p", "--precision", type=float, default=1.0, help="quantization step (max error = p / 2)")
    parser.add_argument("--pipeline", choices=ryk.PIPELINES, default="predictor")
    parser.add_argument("--context", choices=ryk.CONTEXT_MODELS,
                        help="context model (default as ryk encode: compact, or simple with the wavelet pipeline)")
    parser.add_argument("--tune", choices=ryk.TUNES, default="balanced",
                        help="compact context: reading speed against size (as ryk encode)")
    parser.add_argument("--no-quadtree", action="store_true", help="code fixed 64 x 64 blocks")
    parser.add_argument("--overwrite", action="store_true", help="re-encode outputs that are already complete")
    parser.add_argument("--retries", type=int, default=2, help="retries of a task that failed on an I/O error")
    parser.add_argument("--json", action="store_true", help="one JSON record per source")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)

    options = dict(pipeline=args.pipeline, context=args.context, disable_quadtree=args.no_quadtree, tune=args.tune)
    client = distributed.Client(args.scheduler) if args.scheduler else None
    try:
        records = encode_many(args.sources, args.out, args.precision, client=client, overwrite=args.overwrite,
                              retries=args.retries, progress=not args.quiet and sys.stderr.isatty(), **options)
    finally:
        if client is not None:
            client.close()
    for r in records:
        if args.json:
            print(json.dumps(r))
        elif r["status"] == "failed":
            print(f"{r['source']}: failed: {r['error']}")
        else:
            print(f"{r['source']} -> {r['output']}: {r['status']}, {r['bytes_out']} bytes, "
                  f"{r['bits_per_valid_pixel']:.3f} bits per valid pixel, {r['seconds']:.2f} s")
    return 1 if any(r["status"] == "failed" for r in records) else 0


if __name__ == "__main__":
    # Through the package, so that the tasks pickle as ryk.dask functions the workers import.
    from ryk.dask import main as _main
    sys.exit(_main())
