"""The ``ryk`` engine of xarray: ``xr.open_dataset(path_or_url, engine="ryk", chunks={})``.

The file is opened once (``ryk.open``: the header and block index only); the ``elevation``
variable is lazy, and each chunk xarray or Dask asks for is one window read, which fetches
only the blocks it meets (by range requests for URLs). The preferred chunks are whole
superblocks (512 x 512). Coordinates and CF georeferencing (``spatial_ref``) are those of
``ryk.dask.open_xarray``, but NoData pixels keep the NoData value (the ``nodata`` attribute), as
``ryk.read`` gives them. ``overview=k`` opens overview level k. Needs xarray (the ``dask`` extra: ``pip install "ryk[dask]"``)."""

from __future__ import annotations

import os
from typing import Any, Iterable

import numpy as np

import ryk

try:
    import xarray as xr
    from xarray.backends import BackendArray, BackendEntrypoint
    from xarray.core import indexing
except ImportError as error:  # pragma: no cover - the extra is missing
    raise ImportError('the "ryk" xarray engine needs xarray, part of the dask extra: pip install "ryk[dask]"') \
        from error

__all__ = ["RykBackendEntrypoint", "georeferencing"]

SUPERBLOCK = 512


def georeferencing(width: int, height: int, transform: tuple[float, ...], wkt: str, precision: float,
                   nodata: float | None) -> tuple[dict[str, Any], dict[str, Any]]:
    """(coords, attrs) of a raster as xarray holds it: pixel-centre ``x``/``y`` (left out for a rotated
    grid), a CF ``spatial_ref`` coordinate with the WKT and GDAL's ``GeoTransform``, and attributes
    ``crs_wkt``, ``transform`` (rasterio's Affine order), ``precision``, ``grid_mapping`` and, with a
    NoData value, ``_FillValue`` and ``nodata``."""
    gt = tuple(float(v) for v in transform)
    coords: dict[str, Any] = {}
    if gt[2] == 0.0 and gt[4] == 0.0:
        coords["y"] = ("y", gt[3] + (np.arange(height) + 0.5) * gt[5])
        coords["x"] = ("x", gt[0] + (np.arange(width) + 0.5) * gt[1])
    ref_attrs = {"GeoTransform": " ".join(repr(v) for v in gt)}
    if wkt:
        ref_attrs.update(crs_wkt=wkt, spatial_ref=wkt)
    coords["spatial_ref"] = xr.Variable((), np.int64(0), ref_attrs)
    attrs: dict[str, Any] = {"crs_wkt": wkt, "transform": (gt[1], gt[2], gt[0], gt[4], gt[5], gt[3]),
                             "precision": precision, "grid_mapping": "spatial_ref"}
    if nodata is not None:
        attrs["_FillValue"] = nodata
        attrs["nodata"] = nodata
    return coords, attrs


class RykArray(BackendArray):
    """The elevations of an open file, read window by window."""

    def __init__(self, dataset: ryk.Dataset, overview: int | None) -> None:
        self.dataset = dataset
        self.overview = overview
        if overview is None:
            width, height = dataset.width, dataset.height
        else:
            width, height = dataset.overviews[overview]
        self.shape = (height, width)
        self.dtype = np.dtype(np.float64)

    def __getitem__(self, key: indexing.ExplicitIndexer) -> np.ndarray:
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.BASIC, self._read)

    def _read(self, key: tuple[Any, ...]) -> np.ndarray:
        rows, cols = key
        y0, y1, ys = rows.indices(self.shape[0]) if isinstance(rows, slice) else (rows, rows + 1, 1)
        x0, x1, xs = cols.indices(self.shape[1]) if isinstance(cols, slice) else (cols, cols + 1, 1)
        if y1 <= y0 or x1 <= x0:
            out = np.empty((max(0, y1 - y0), max(0, x1 - x0)), np.float64)
        else:
            out = self.dataset.read((x0, y0, x1 - x0, y1 - y0), overview=self.overview, num_threads=1)
        out = out[::ys, ::xs]
        if not isinstance(rows, slice):
            out = out[0]
        if not isinstance(cols, slice):
            out = out[..., 0]
        return out


class RykBackendEntrypoint(BackendEntrypoint):
    """xarray's ``engine="ryk"``: ``.ryk`` files, local or at a URL (http(s)://, s3://, gs://, az://, /vsi...)."""

    description = "Open .ryk terrain files (lazily, window by window) in xarray"
    url = "https://pypi.org/project/ryk/"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "overview")

    def open_dataset(self, filename_or_obj: Any, *, drop_variables: Iterable[str] | None = None,
                     overview: int | None = None) -> xr.Dataset:
        path = os.fspath(filename_or_obj)
        dataset = ryk.open(path)
        array = RykArray(dataset, overview)
        height, width = array.shape
        transform = dataset.transform
        if overview is not None:  # a level's pixels span width / level width full-resolution pixels
            sx, sy = dataset.width / width, dataset.height / height
            t = transform
            transform = (t[0], t[1] * sx, t[2] * sy, t[3], t[4] * sx, t[5] * sy)
        coords, attrs = georeferencing(width, height, transform, dataset.crs_wkt,
                                       dataset.precision, dataset.nodata)
        # The values are ryk.read's, NoData pixels holding the NoData value (``nodata``): with
        # ``_FillValue`` xarray's CF decoding would turn them into NaN.
        attrs.pop("_FillValue", None)
        data = indexing.LazilyIndexedArray(array)
        variable = xr.Variable(("y", "x"), data, attrs,
                               encoding={"preferred_chunks": {"y": SUPERBLOCK, "x": SUPERBLOCK},
                                         "source": path, "dtype": np.dtype(np.float64)})
        variables = {} if drop_variables is not None and "elevation" in drop_variables else {"elevation": variable}
        result = xr.Dataset(variables, coords=coords)
        result.set_close(dataset.close)
        return result

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        try:
            return os.fspath(filename_or_obj).lower().endswith(".ryk")
        except TypeError:
            return False
