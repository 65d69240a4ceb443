"""Zarr codecs that store each 2-D chunk as .ryk content.

Needs the ``dask`` extra (``pip install "ryk[dask]"``: zarr and numcodecs).

- ``RykCodec`` — for Zarr format 3 arrays, an array-to-bytes codec named
  ``"ryk"`` (``serializer=RykCodec(...)``). With the compact model each stored
  chunk is a lean chunk by default (``layout="lean"``: the compact blocks
  alone, 7–8 % smaller than a whole file at 64 x 64 chunks, 0.1 % at 512 x
  512); ``layout="file"`` (and the other models) store a whole ``.ryk`` file.
  The chunk's shape and data type come from the array's metadata.
- ``Ryk`` — the numcodecs codec with ``codec_id = "ryk"``, for Zarr format 2
  arrays (``compressor=Ryk(...)``, or ``compressors=`` with zarr 3 and
  ``zarr_format=2``). Its chunks are a label (one length byte, then the NumPy
  type string and the chunk's rows and columns in ASCII, e.g. ``<f4 512 512``)
  followed by the ``.ryk`` content, because a numcodecs codec must give the
  chunk back in its own type and shape by itself.

Trailing rows and columns of a chunk that are all NoData, such as the fill
Zarr pads the chunks at an array's edge with, are left out of the ``.ryk``
content and come back as NoData.

Both are registered through entry points (``zarr.codecs`` and
``numcodecs.codecs``), so a store reopens by name without importing ``ryk``
first. Options: ``precision`` (every valid value comes back within half of
it), ``context`` (``"compact"``, the default with the predictor pipeline: the smallest
chunks at 64 x 64, 256 x 256 and 512 x 512 on the DEMs we measured; ``"simple"``, the default
with the wavelet pipeline; or ``"extended"``), ``nodata`` (the value
marking holes; NaN and infinities are holes too) and ``pipeline``
(``"predictor"`` or ``"wavelet"``).

A chunk comes back in the array's own type, and the error bound is checked
in that type when the chunk is written: a float32 (or integer) chunk whose
rebuilt values, rounded to the type, would lie more than half a step from
the values given is refused with a ``ValueError``.
"""
from __future__ import annotations

import asyncio
import math
from dataclasses import dataclass
from typing import Any

import numpy as np

try:
    import numcodecs  # noqa: F401
except ImportError as _error:  # pragma: no cover - depends on the environment
    raise ImportError('ryk.zarr needs numcodecs and zarr, the dask extra: pip install "ryk[dask]"') from _error
from numcodecs.abc import Codec as _NumcodecsCodec
from numcodecs.compat import ensure_bytes, ensure_ndarray, ndarray_copy
from numcodecs.registry import register_codec as _register_numcodec

import ryk
from ryk import _ryk

__all__ = ["Ryk", "RykCodec", "encode_chunk", "decode_chunk"]

# Rebuilding value x precision rounds once in float64: a few units in the last place of slack (as ryk.verify).
_ULPS = 8.0 * np.finfo(np.float64).eps


_LAYOUTS = ("lean", "file")


def _check_layout(layout: str | None, context: str) -> str:
    """The chunk layout: lean chunks (the compact blocks alone) by default for the compact model."""
    if layout is None:
        return "lean" if context == "compact" else "file"
    if layout not in _LAYOUTS:
        raise ValueError(f"layout must be one of {_LAYOUTS}, got {layout!r}")
    if layout == "lean" and context != "compact":
        raise ValueError('layout "lean" holds compact blocks: it needs context "compact"')
    return layout


def _check_options(precision: float, context: str | None, nodata: float | None, pipeline: str) -> tuple:
    precision = float(precision)
    if context is None:  # as ryk encode: compact with the predictor pipeline, simple with the wavelet one
        context = ryk.default_context(pipeline) if pipeline in ryk.PIPELINES else "simple"
    if not precision > 0.0 or not math.isfinite(precision):
        raise ValueError(f"precision must be > 0, got {precision!r}")
    if context not in ryk.CONTEXT_MODELS:
        raise ValueError(f"context must be one of {ryk.CONTEXT_MODELS}, got {context!r}")
    if pipeline not in ryk.PIPELINES:
        raise ValueError(f"pipeline must be one of {ryk.PIPELINES}, got {pipeline!r}")
    if context == "compact" and pipeline == "wavelet":
        raise ValueError('context "compact" codes the predictor pipeline only, not the wavelet pipeline')
    return precision, context, (None if nodata is None else float(nodata)), pipeline


def _nodata_to_json(nodata: float | None) -> float | str | None:
    return "NaN" if nodata is not None and math.isnan(nodata) else nodata


def _nodata_from_json(value: Any) -> float | None:
    return None if value is None else float(value)  # float("NaN") is NaN


def _check_dtype(dtype: np.dtype) -> np.dtype:
    dtype = np.dtype(dtype)
    if dtype.kind not in "iuf" or (dtype.kind == "f" and dtype.itemsize not in (4, 8)):
        raise ValueError(f"the ryk codec stores integer, float32 and float64 arrays, not {dtype}")
    return dtype


def _as_dtype(decoded: np.ndarray, dtype: np.dtype) -> np.ndarray:
    """Decoded float64 elevations in `dtype`: integers rounded to the nearest, refused when out of range."""
    if dtype == np.float64:
        return decoded
    if dtype.kind == "f":
        with np.errstate(over="ignore"):
            out = decoded.astype(dtype)
        bad = np.isfinite(decoded) & ~np.isfinite(out)
    else:
        info = np.iinfo(dtype)
        rounded = np.rint(decoded)
        bad = ~np.isfinite(rounded) | (rounded < info.min) | (rounded > info.max)
        out = np.where(bad, 0, rounded).astype(dtype)
    if bad.any():
        row, col = (int(i) for i in np.argwhere(bad)[0])
        raise ValueError(f"the value {decoded[row, col].item()!r} at (row {row}, column {col}) does not fit {dtype}")
    return out


def _holes(array: np.ndarray, nodata: float | None) -> np.ndarray:
    """The pixels the library stores as NoData: NaN, infinities and the NoData value."""
    holes = ~np.isfinite(array) if array.dtype.kind == "f" else np.zeros(array.shape, bool)
    if nodata is not None and not math.isnan(nodata):
        holes |= array == nodata
    return holes


def _without_trailing_holes(array: np.ndarray, nodata: float | None) -> np.ndarray:
    """The chunk less its last rows and columns when they are all NoData.

    Zarr pads the chunks at an array's edge with the fill value; cut off, the
    padding costs nothing, and decoding the chunk's full extent gives it back
    as NoData (a region past a grid's edge is NoData)."""
    holes = _holes(array, nodata)
    if not holes[-1, :].all() and not holes[:, -1].all():
        return array
    rows = np.flatnonzero(~holes.all(axis=1))
    cols = np.flatnonzero(~holes.all(axis=0))
    return array[:max(1, rows[-1] + 1 if rows.size else 1), :max(1, cols[-1] + 1 if cols.size else 1)]


def encode_chunk(chunk: np.ndarray, precision: float = 1.0, context: str | None = None, nodata: float | None = None,
                 pipeline: str = "predictor", layout: str | None = None) -> bytes:
    """.ryk content of a 2-D chunk, checked to come back within half a step in the chunk's own type.

    ``layout="lean"`` (the default with the compact model) stores the compact blocks alone,
    without the container (docs/cloud-layout.md, section 4): the precision and NoData value are
    the codec's, kept in the array's metadata; ``"file"`` stores a whole ``.ryk`` file.

    Trailing rows and columns that are all NoData are left out (``decode_chunk``
    with the chunk's shape restores them). Raises ValueError for a chunk that
    is not 2-D, of an unsupported type, or whose values would come back out of
    bound in that type."""
    array = np.asarray(chunk)
    array = np.ascontiguousarray(array, dtype=array.dtype.newbyteorder("="))
    if array.ndim != 2 or 0 in array.shape:
        raise ValueError(f"the ryk codec codes non-empty 2-D chunks, got a chunk of shape {array.shape}")
    dtype = _check_dtype(array.dtype)
    precision, context, nodata, pipeline = _check_options(precision, context, nodata, pipeline)
    layout = _check_layout(layout, context)
    array = np.ascontiguousarray(_without_trailing_holes(array, nodata))
    if layout == "lean":
        data = _ryk._encode_lean_chunk(array, precision, nodata)
    else:
        data = ryk.encode_array(array, precision, nodata=nodata, pipeline=pipeline, context=context, num_threads=1)
    if dtype != np.float64:
        back = decode_chunk(data, np.float64, array.shape, nodata, precision)
        _check_bound(array, _as_dtype(back, dtype), precision, nodata)
    return data


def _check_bound(given: np.ndarray, back: np.ndarray, precision: float, nodata: float | None) -> None:
    a = given.astype(np.float64)
    b = back.astype(np.float64)
    valid = np.isfinite(a)
    if nodata is not None and not math.isnan(nodata):
        valid &= a != nodata
    with np.errstate(invalid="ignore"):
        error = np.abs(b - a)
        bad = valid & ~(error <= precision / 2 + _ULPS * (np.abs(a) + np.abs(b)))
    if bad.any():
        row, col = (int(i) for i in np.argwhere(bad)[0])
        raise ValueError(
            f"precision {precision!r} is too fine for {given.dtype}: the value {given[row, col].item()!r} at "
            f"(row {row}, column {col}) comes back as {back[row, col].item()!r} in {given.dtype}, "
            f"{error[row, col]:.3g} away, beyond half a step ({precision / 2!r}); store the array as float64, "
            f"or use a precision its values are exact at")


def decode_chunk(data: bytes, dtype: Any = np.float64, shape: tuple[int, int] | None = None,
                 nodata: float | None = None, precision: float | None = None) -> np.ndarray:
    """The chunk held in .ryk content `data` (a whole file, or a lean chunk, which needs
    `shape` and the codec's `precision`), in `dtype`. With `shape` (rows, columns), the rows
    and columns ``encode_chunk`` left out come back as `nodata` (NaN when None); a stored grid
    larger than `shape` is an error."""
    dtype = _check_dtype(np.dtype(dtype))
    if bytes(data[:4]) == b"RYKC":
        if shape is None or precision is None:
            raise ValueError("a lean ryk chunk needs the chunk shape and the codec's precision")
        rows, cols = shape
        return _as_dtype(_ryk._decode_lean_chunk(data, precision, nodata, rows, cols), dtype)
    decoded = ryk.decode_array(data, None, 1)
    if shape is not None and tuple(decoded.shape) != tuple(shape):
        rows, cols = shape
        if decoded.shape[0] > rows or decoded.shape[1] > cols:
            raise ValueError(f"a ryk chunk of {decoded.shape[0]} x {decoded.shape[1]} pixels does not fit the "
                             f"chunk shape {tuple(shape)}")
        whole = np.full((rows, cols), np.nan if nodata is None else nodata)
        whole[:decoded.shape[0], :decoded.shape[1]] = decoded
        decoded = whole
    return _as_dtype(decoded, dtype)


class Ryk(_NumcodecsCodec):
    """numcodecs codec ``"ryk"``: a 2-D chunk as its type string and .ryk content (Zarr format 2)."""

    codec_id = "ryk"

    def __init__(self, precision: float = 1.0, context: str | None = None, nodata: float | None = None,
                 pipeline: str = "predictor", layout: str | None = None):
        self.precision, self.context, self.nodata, self.pipeline = _check_options(precision, context, nodata,
                                                                                  pipeline)
        self.layout = _check_layout(layout, self.context)

    def encode(self, buf: Any) -> bytes:
        array = ensure_ndarray(buf)
        _check_dtype(array.dtype)
        data = encode_chunk(array, self.precision, self.context, self.nodata, self.pipeline, self.layout)
        label = f"{array.dtype.newbyteorder('<').str} {array.shape[0]} {array.shape[1]}".encode("ascii")
        return bytes([len(label)]) + label + data

    def decode(self, buf: Any, out: Any = None) -> np.ndarray:
        data = ensure_bytes(buf)
        try:
            type_string, rows, cols = data[1:1 + data[0]].decode("ascii").split(" ")
            dtype, shape = np.dtype(type_string), (int(rows), int(cols))
        except (IndexError, UnicodeDecodeError, TypeError, ValueError) as error:
            raise ValueError("not a ryk chunk: no type and shape before the .ryk content") from error
        chunk = decode_chunk(data[1 + data[0]:], dtype, shape, self.nodata, self.precision)
        return chunk if out is None else ndarray_copy(chunk, out)

    def get_config(self) -> dict[str, Any]:
        return {"id": self.codec_id, "precision": self.precision, "context": self.context,
                "nodata": _nodata_to_json(self.nodata), "pipeline": self.pipeline, "layout": self.layout}

    @classmethod
    def from_config(cls, config: dict[str, Any]) -> Ryk:
        config = {k: v for k, v in config.items() if k != "id"}
        config["nodata"] = _nodata_from_json(config.get("nodata"))
        config.setdefault("layout", "file")  # stores written before lean chunks hold whole files
        return cls(**config)

    def __repr__(self) -> str:
        return (f"Ryk(precision={self.precision!r}, context={self.context!r}, nodata={self.nodata!r}, "
                f"pipeline={self.pipeline!r}, layout={self.layout!r})")


_register_numcodec(Ryk)


try:  # The Zarr format 3 codec needs zarr 3; with zarr 2 only the numcodecs codec exists.
    from zarr.abc.codec import ArrayBytesCodec as _ArrayBytesCodec
    from zarr.core.common import parse_named_configuration as _parse_named_configuration
    from zarr.registry import register_codec as _register_zarr_codec
    _ZARR3 = True
except ImportError:  # pragma: no cover - zarr 2 or no zarr
    _ZARR3 = False

if _ZARR3:

    @dataclass(frozen=True)
    class RykCodec(_ArrayBytesCodec):
        """Zarr format 3 array-to-bytes codec ``"ryk"``: each chunk a .ryk file."""

        precision: float
        context: str
        nodata: float | None
        pipeline: str
        layout: str

        is_fixed_size = False

        def __init__(self, *, precision: float = 1.0, context: str | None = None, nodata: float | None = None,
                     pipeline: str = "predictor", layout: str | None = None) -> None:
            checked = _check_options(precision, context, nodata, pipeline)
            for name, value in zip(("precision", "context", "nodata", "pipeline"), checked):
                object.__setattr__(self, name, value)
            object.__setattr__(self, "layout", _check_layout(layout, self.context))

        @classmethod
        def from_dict(cls, data: dict[str, Any]) -> RykCodec:
            _, parsed = _parse_named_configuration(data, "ryk", require_configuration=False)
            configuration: dict[str, Any] = dict(parsed or {})
            configuration["nodata"] = _nodata_from_json(configuration.get("nodata"))
            configuration.setdefault("layout", "file")  # stores written before lean chunks hold whole files
            return cls(**configuration)

        def to_dict(self) -> dict[str, Any]:
            return {"name": "ryk", "configuration": {"precision": self.precision, "context": self.context,
                                                     "nodata": _nodata_to_json(self.nodata),
                                                     "pipeline": self.pipeline, "layout": self.layout}}

        def __eq__(self, other: object) -> bool:  # NaN NoData equals itself
            return isinstance(other, RykCodec) and self.to_dict() == other.to_dict()

        def __hash__(self) -> int:
            return hash(repr(self.to_dict()))

        def validate(self, *, shape, dtype, chunk_grid) -> None:
            if len(shape) != 2:
                raise ValueError(f"the ryk codec codes 2-D arrays, got an array of shape {shape}")
            _check_dtype(dtype.to_native_dtype())

        def _encode_sync(self, chunk_array, chunk_spec):
            data = encode_chunk(chunk_array.as_numpy_array(), self.precision, self.context, self.nodata,
                                self.pipeline, self.layout)
            return chunk_spec.prototype.buffer.from_bytes(data)

        def _decode_sync(self, chunk_bytes, chunk_spec):
            shape = tuple(chunk_spec.shape)
            chunk = decode_chunk(chunk_bytes.to_bytes(), chunk_spec.dtype.to_native_dtype(), shape, self.nodata,
                                 self.precision)
            return chunk_spec.prototype.nd_buffer.from_numpy_array(chunk)

        async def _encode_single(self, chunk_array, chunk_spec):
            return await asyncio.to_thread(self._encode_sync, chunk_array, chunk_spec)

        async def _decode_single(self, chunk_bytes, chunk_spec):
            return await asyncio.to_thread(self._decode_sync, chunk_bytes, chunk_spec)

        def compute_encoded_size(self, input_byte_length: int, chunk_spec) -> int:
            raise NotImplementedError("the size of a ryk chunk depends on its content")

    _register_zarr_codec("ryk", RykCodec)
