"""Peer codecs for the comparison, each with encode, decode and a round-trip check.

Integer peers code the quantized grid offset to non-negative values
(value - base; base is the smallest valid value, less one when the grid has
NoData pixels, which then hold the sentinel 0 as they would in a GeoTIFF).
The grid is the smallest unsigned type that holds its values (uint8, uint16,
uint32); codecs limited to 16 bits sit out the wider grids. LERC instead codes the source
elevations themselves with MAX_Z_ERROR = precision / 2, the same bound ryk
guarantees, NoData pixels as NaN (LERC's own mask).

Every peer here runs on one thread. GeoTIFF peers are tiled 256 x 256 (so a
region read touches only its tiles) and live in GDAL's /vsimem/: encode time
is create + write + close, decode time is open + read + close.
"""

from __future__ import annotations

import itertools
from dataclasses import dataclass

import imagecodecs
import numpy as np

from gdal_ctypes import Gdal


@dataclass
class PeerInput:
    """The same data in the forms the peers take."""

    ints: np.ndarray  # offset quantized grid, uint8/16/32, NoData = 0 when present
    valid: np.ndarray  # bool, True where the source pixel is valid
    source: np.ndarray  # source elevations for LERC: native type, or float32 with NaN NoData
    precision: float
    bounded: np.ndarray | None = None  # float32 elevations, NoData pixels filled, for the error-bounded peers


def peer_input(q: np.ndarray, valid: np.ndarray, source: np.ndarray, nodata: float | None,
               precision: float) -> PeerInput:
    has_holes = not valid.all()
    base = int(q[valid].min()) - (1 if has_holes else 0) if valid.any() else 0
    shifted = q.astype(np.int64) - base
    shifted[~valid] = 0
    top = shifted.max(initial=0)
    dtype = np.uint8 if top <= 0xFF else np.uint16 if top <= 0xFFFF else np.uint32
    lerc_source = source
    if has_holes:
        lerc_source = source.astype(np.float32, copy=True)
        lerc_source[~valid] = np.nan
    return PeerInput(shifted.astype(dtype), valid, lerc_source, precision)


def _bits(a: np.ndarray) -> int:
    return max(2, int(a.max(initial=0)).bit_length())


class Peer:
    """A codec under comparison. encode returns a handle that size/decode/release take."""

    name = ""
    region_decode = False

    def unsupported(self, data: PeerInput) -> str | None:
        """Why this peer cannot code data, or None."""
        return None

    def encode(self, data: PeerInput):
        raise NotImplementedError

    def size(self, handle) -> int:
        return len(handle)

    def decode(self, handle) -> np.ndarray:
        raise NotImplementedError

    def decode_region(self, handle, region: tuple[int, int, int, int]) -> np.ndarray:
        raise NotImplementedError

    def release(self, handle) -> None:
        pass

    def check(self, data: PeerInput, decoded: np.ndarray) -> str | None:
        """None when the decoded grid is the quantized input exactly, else what differs."""
        if decoded.shape != data.ints.shape:
            return f"shape {decoded.shape} != {data.ints.shape}"
        bad = np.count_nonzero(decoded.astype(np.int64) != data.ints)
        return None if bad == 0 else f"{bad} pixels differ"


class GeoTiffPeer(Peer):
    """GeoTIFF through GDAL on an in-memory file."""

    region_decode = True
    _counter = itertools.count()

    def __init__(self, gdal: Gdal, name: str, options: list[str]) -> None:
        self.gdal = gdal
        self.name = name
        self.options = ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", *options]

    def _payload(self, data: PeerInput) -> np.ndarray:
        return data.ints

    def _write_options(self, data: PeerInput) -> list[str]:
        return self.options

    def encode(self, data: PeerInput):
        path = f"/vsimem/bench_{self.name}_{next(self._counter)}.tif"
        self.gdal.write(path, self._payload(data), self._write_options(data))
        return path

    def size(self, handle) -> int:
        return self.gdal.mem_file_size(handle)

    def decode(self, handle) -> np.ndarray:
        return self.gdal.read_array(handle)

    def decode_region(self, handle, region):
        return self.gdal.read_array(handle, region)

    def release(self, handle) -> None:
        self.gdal.unlink(handle)


class LercPeer(GeoTiffPeer):
    """LERC in GeoTIFF: lossy with the bound MAX_Z_ERROR = precision / 2."""

    def __init__(self, gdal: Gdal) -> None:
        super().__init__(gdal, "GTiff LERC", ["COMPRESS=LERC"])

    def _payload(self, data: PeerInput) -> np.ndarray:
        return data.source

    def _write_options(self, data: PeerInput) -> list[str]:
        return [*self.options, f"MAX_Z_ERROR={data.precision / 2!r}"]

    def check(self, data: PeerInput, decoded: np.ndarray) -> str | None:
        if decoded.shape != data.source.shape:
            return f"shape {decoded.shape} != {data.source.shape}"
        src = data.source.astype(np.float64)
        got = decoded.astype(np.float64)
        valid = data.valid
        # The bound holds in real numbers; storing float32 adds rounding of the order of its spacing.
        spacing = float(np.spacing(np.float32(np.nanmax(np.abs(src[valid]), initial=1.0))))
        tolerance = data.precision / 2 + 2 * spacing
        err = np.abs(got[valid] - src[valid])
        if (err > tolerance).any() or np.isnan(err).any():
            return f"max error {np.nanmax(err):.6g} > {tolerance:.6g}"
        if not np.isnan(got[~valid]).all() and not (got[~valid] == src[~valid]).all():
            return "NoData pixels not kept"
        return None


class JpegXlPeer(Peer):
    name = "JPEG XL e7"

    def unsupported(self, data: PeerInput) -> str | None:
        return None if data.ints.itemsize <= 2 else "needs samples of at most 16 bits"

    def encode(self, data: PeerInput):
        return imagecodecs.jpegxl_encode(data.ints, lossless=True, effort=7, numthreads=1)

    def decode(self, handle) -> np.ndarray:
        return imagecodecs.jpegxl_decode(handle, numthreads=1)


class JpegLsPeer(Peer):
    name = "JPEG-LS"

    def unsupported(self, data: PeerInput) -> str | None:
        return None if data.ints.itemsize <= 2 else "needs samples of at most 16 bits"

    def encode(self, data: PeerInput):
        return imagecodecs.jpegls_encode(data.ints, level=0, bitspersample=_bits(data.ints))

    def decode(self, handle) -> np.ndarray:
        return imagecodecs.jpegls_decode(handle)


class Jpeg2kPeer(Peer):
    name = "JPEG 2000"

    def encode(self, data: PeerInput):
        return imagecodecs.jpeg2k_encode(data.ints, level=0, reversible=True, numthreads=1,
                                         bitspersample=_bits(data.ints))

    def decode(self, handle) -> np.ndarray:
        return imagecodecs.jpeg2k_decode(handle, numthreads=1)


class JpegXlE9Peer(JpegXlPeer):
    name = "JPEG XL e9"

    def encode(self, data: PeerInput):
        return imagecodecs.jpegxl_encode(data.ints, lossless=True, effort=9, numthreads=1)


class Htj2kPeer(Peer):
    """High-throughput JPEG 2000, reversible (lossless on the quantized integers)."""

    name = "HTJ2K"

    def unsupported(self, data: PeerInput) -> str | None:
        return None if data.ints.itemsize <= 2 else "needs samples of at most 16 bits"

    def encode(self, data: PeerInput):
        return imagecodecs.htj2k_encode(data.ints, reversible=True, bitspersample=_bits(data.ints))

    def decode(self, handle) -> np.ndarray:
        return imagecodecs.htj2k_decode(handle)


class PcodecPeer(Peer):
    """pcodec on the quantized integers (as one sequence, row by row)."""

    name = "pcodec"

    def encode(self, data: PeerInput):
        return (imagecodecs.pcodec_encode(data.ints), data.ints.shape, data.ints.dtype)

    def size(self, handle) -> int:
        return len(handle[0])

    def decode(self, handle) -> np.ndarray:
        return imagecodecs.pcodec_decode(handle[0], shape=handle[1], dtype=handle[2])


class BoundedPeer(Peer):
    """An error-bounded floating-point codec on the source elevations (float32)
    at the maximum error ryk guarantees, precision / 2. These codecs keep no
    NoData mask: NoData pixels hold the compact decoder's fill (smooth, cheap
    to code), and the mask is not counted in their size."""

    def check(self, data: PeerInput, decoded: np.ndarray) -> str | None:
        src = data.bounded.astype(np.float64)
        got = np.asarray(decoded, dtype=np.float64).reshape(src.shape)
        spacing = float(np.spacing(np.float32(np.abs(src).max(initial=1.0))))
        err = np.abs(got - src)[data.valid]
        tolerance = data.precision / 2 + 2 * spacing
        return None if not (err > tolerance).any() else f"max error {err.max():.6g} > {tolerance:.6g}"


class LercRawPeer(BoundedPeer):
    """LERC's own blob (no GeoTIFF around it), MAX_Z_ERROR = precision / 2, with its mask."""

    name = "LERC"

    def encode(self, data: PeerInput):
        return imagecodecs.lerc_encode(data.source.astype(np.float32), level=data.precision / 2)

    def decode(self, handle) -> np.ndarray:
        return imagecodecs.lerc_decode(handle)

    def check(self, data: PeerInput, decoded: np.ndarray) -> str | None:
        src = data.source.astype(np.float64)
        got = np.asarray(decoded, dtype=np.float64)
        spacing = float(np.spacing(np.float32(np.nanmax(np.abs(src[data.valid]), initial=1.0))))
        err = np.abs(got[data.valid] - src[data.valid])
        tolerance = data.precision / 2 + 2 * spacing
        return None if not (err > tolerance).any() else f"max error {np.nanmax(err):.6g} > {tolerance:.6g}"


class Sz3Peer(BoundedPeer):
    name = "SZ3"

    def encode(self, data: PeerInput):
        return (imagecodecs.sz3_encode(data.bounded, mode=imagecodecs.SZ3.MODE.ABS, abs=data.precision / 2), data.bounded.shape)

    def size(self, handle) -> int:
        return len(handle[0])

    def decode(self, handle) -> np.ndarray:
        return imagecodecs.sz3_decode(handle[0], shape=handle[1], dtype=np.float32)


class SperrPeer(BoundedPeer):
    name = "SPERR"

    def encode(self, data: PeerInput):
        return imagecodecs.sperr_encode(data.bounded, data.precision / 2, imagecodecs.SPERR.MODE.PWE, numthreads=1)

    def decode(self, handle) -> np.ndarray:
        return imagecodecs.sperr_decode(handle, numthreads=1)


class ZfpPeer(BoundedPeer):
    name = "ZFP"

    def encode(self, data: PeerInput):
        return imagecodecs.zfp_encode(data.bounded, level=data.precision / 2, mode=imagecodecs.ZFP.MODE.FIXED_ACCURACY)

    def decode(self, handle) -> np.ndarray:
        return imagecodecs.zfp_decode(handle)


def bounded_peers() -> list[Peer]:
    """The error-bounded peers at the same maximum error: LERC, SZ3, SPERR and ZFP."""
    return [LercRawPeer(), Sz3Peer(), SperrPeer(), ZfpPeer()]


def make_peers(gdal: Gdal) -> list[Peer]:
    return [
        GeoTiffPeer(gdal, "GTiff DEFLATE", ["COMPRESS=DEFLATE", "ZLEVEL=6", "PREDICTOR=2"]),
        GeoTiffPeer(gdal, "GTiff ZSTD", ["COMPRESS=ZSTD", "PREDICTOR=2"]),
        LercPeer(gdal),
        JpegXlPeer(),
        JpegLsPeer(),
        Jpeg2kPeer(),
    ]
