"""The few GDAL calls the benchmark needs, through GDAL's C API and ctypes.

The Python GDAL bindings would have to be compiled against the system's
libgdal; the C API is already there and costs nothing per call that matters
next to a codec. GeoTIFF peers are written to and read from /vsimem/, so
their timings hold the codec and the TIFF layer, never a disk.
"""

from __future__ import annotations

import ctypes
import ctypes.util
from dataclasses import dataclass

import numpy as np

# GDALDataType codes.
_GDAL_TYPES = {
    np.dtype(np.uint8): 1,
    np.dtype(np.uint16): 2,
    np.dtype(np.int16): 3,
    np.dtype(np.uint32): 4,
    np.dtype(np.int32): 5,
    np.dtype(np.float32): 6,
    np.dtype(np.float64): 7,
}
_NUMPY_TYPES = {code: dtype for dtype, code in _GDAL_TYPES.items()}

_GA_READONLY = 0
_GF_READ = 0
_GF_WRITE = 1


@dataclass
class Raster:
    """Band 1 of a raster in its own data type, with what a writer needs to copy it."""

    data: np.ndarray
    nodata: float | None
    geotransform: tuple[float, ...] | None
    projection: str


def _string_list(items: list[str]):
    array = (ctypes.c_char_p * (len(items) + 1))()
    for i, item in enumerate(items):
        array[i] = item.encode()
    array[len(items)] = None
    return array


class Gdal:
    """One loaded libgdal with the drivers registered."""

    def __init__(self) -> None:
        name = ctypes.util.find_library("gdal") or "libgdal.so"
        lib = ctypes.CDLL(name)
        vp, cp, ci, cd = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_double
        signatures = {
            "GDALAllRegister": (None, []),
            "GDALVersionInfo": (cp, [cp]),
            "GDALOpen": (vp, [cp, ci]),
            "GDALClose": (None, [vp]),
            "GDALGetDriverByName": (vp, [cp]),
            "GDALCreate": (vp, [vp, cp, ci, ci, ci, ci, vp]),
            "GDALGetRasterXSize": (ci, [vp]),
            "GDALGetRasterYSize": (ci, [vp]),
            "GDALGetRasterBand": (vp, [vp, ci]),
            "GDALGetRasterDataType": (ci, [vp]),
            "GDALGetRasterNoDataValue": (cd, [vp, ctypes.POINTER(ci)]),
            "GDALSetRasterNoDataValue": (ci, [vp, cd]),
            "GDALGetGeoTransform": (ci, [vp, ctypes.POINTER(cd)]),
            "GDALSetGeoTransform": (ci, [vp, ctypes.POINTER(cd)]),
            "GDALGetProjectionRef": (cp, [vp]),
            "GDALSetProjection": (ci, [vp, cp]),
            "GDALRasterIO": (ci, [vp, ci, ci, ci, ci, ci, vp, ci, ci, ci, ci, ci]),
            "VSIGetMemFileBuffer": (vp, [cp, ctypes.POINTER(ctypes.c_uint64), ci]),
            "VSIUnlink": (ci, [cp]),
            "CPLGetLastErrorMsg": (cp, []),
            "CPLSetConfigOption": (None, [cp, cp]),
        }
        for fname, (restype, argtypes) in signatures.items():
            fn = getattr(lib, fname)
            fn.restype = restype
            fn.argtypes = argtypes
        self._lib = lib
        lib.GDALAllRegister()
        self.version = lib.GDALVersionInfo(b"RELEASE_NAME").decode()

    def _error(self, what: str) -> RuntimeError:
        message = self._lib.CPLGetLastErrorMsg()
        return RuntimeError(f"{what}: {message.decode() if message else 'GDAL error'}")

    def _band_io(self, band, write: bool, array: np.ndarray, x: int, y: int) -> None:
        height, width = array.shape
        err = self._lib.GDALRasterIO(
            band, _GF_WRITE if write else _GF_READ, x, y, width, height,
            array.ctypes.data, width, height, _GDAL_TYPES[array.dtype], 0, 0)
        if err != 0:
            raise self._error("RasterIO failed")

    def read(self, path: str, region: tuple[int, int, int, int] | None = None) -> Raster:
        """Band 1 (or a region x, y, width, height of it) in the band's own data type."""
        lib = self._lib
        ds = lib.GDALOpen(path.encode(), _GA_READONLY)
        if not ds:
            raise self._error(f"cannot open {path}")
        try:
            band = lib.GDALGetRasterBand(ds, 1)
            dtype = _NUMPY_TYPES[lib.GDALGetRasterDataType(band)]
            if region is None:
                region = (0, 0, lib.GDALGetRasterXSize(ds), lib.GDALGetRasterYSize(ds))
            x, y, width, height = region
            data = np.empty((height, width), dtype)
            self._band_io(band, False, data, x, y)
            has_nodata = ctypes.c_int(0)
            nodata = lib.GDALGetRasterNoDataValue(band, ctypes.byref(has_nodata))
            gt = (ctypes.c_double * 6)()
            geotransform = tuple(gt) if lib.GDALGetGeoTransform(ds, gt) == 0 else None
            projection = (lib.GDALGetProjectionRef(ds) or b"").decode()
            return Raster(data, nodata if has_nodata.value else None, geotransform, projection)
        finally:
            lib.GDALClose(ds)

    def read_array(self, path: str, region: tuple[int, int, int, int] | None = None) -> np.ndarray:
        return self.read(path, region).data

    def write(self, path: str, data: np.ndarray, options: list[str], *, nodata: float | None = None,
              geotransform: tuple[float, ...] | None = None, projection: str = "") -> None:
        """Writes data as band 1 of a new GeoTIFF; the file is complete when this returns."""
        lib = self._lib
        data = np.ascontiguousarray(data)
        driver = lib.GDALGetDriverByName(b"GTiff")
        height, width = data.shape
        ds = lib.GDALCreate(driver, path.encode(), width, height, 1, _GDAL_TYPES[data.dtype],
                            ctypes.cast(_string_list(options), ctypes.c_void_p))
        if not ds:
            raise self._error(f"cannot create {path}")
        try:
            if geotransform is not None:
                lib.GDALSetGeoTransform(ds, (ctypes.c_double * 6)(*geotransform))
            if projection:
                lib.GDALSetProjection(ds, projection.encode())
            band = lib.GDALGetRasterBand(ds, 1)
            if nodata is not None:
                lib.GDALSetRasterNoDataValue(band, float(nodata))
            self._band_io(band, True, data, 0, 0)
        finally:
            lib.GDALClose(ds)

    def mem_file_size(self, path: str) -> int:
        size = ctypes.c_uint64(0)
        if not self._lib.VSIGetMemFileBuffer(path.encode(), ctypes.byref(size), 0):
            raise RuntimeError(f"no in-memory file {path}")
        return size.value

    def unlink(self, path: str) -> None:
        self._lib.VSIUnlink(path.encode())

    def set_config(self, key: str, value: str) -> None:
        self._lib.CPLSetConfigOption(key.encode(), value.encode())
