"""Rasters as GDAL itself reads them, through its command-line tools (gdalinfo, gdal_translate):
the reference the tests compare with, without needing GDAL's Python bindings."""
import json
import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

_TYPES = {"Byte": "u1", "Int8": "i1", "Int16": "<i2", "UInt16": "<u2", "Int32": "<i4", "UInt32": "<u4",
          "Float32": "<f4", "Float64": "<f8"}


@dataclass
class GdalRaster:
    data: np.ndarray            # band 1 in its own type
    nodata: float | None
    geotransform: tuple[float, ...]
    wkt: str                    # WKT1, as GDAL's GetProjectionRef gives it (whitespace aside)


def gdal_raster(path) -> GdalRaster:
    if shutil.which("gdalinfo") is None or shutil.which("gdal_translate") is None:
        pytest.skip("GDAL's command-line tools (gdalinfo, gdal_translate) are not installed")
    info = json.loads(subprocess.run(["gdalinfo", "-json", "-wkt_format", "WKT1", str(path)], check=True,
                                     capture_output=True, text=True).stdout)
    band = info["bands"][0]
    width, height = info["size"]
    with tempfile.TemporaryDirectory() as work:
        raw = Path(work) / "band1.raw"
        subprocess.run(["gdal_translate", "-q", "-of", "ENVI", "-co", "INTERLEAVE=BSQ", "-b", "1", str(path),
                        str(raw)], check=True)
        header = (Path(work) / "band1.hdr").read_text()
        dtype = np.dtype(_TYPES[band["type"]])
        if "byte order = 1" in header:
            dtype = dtype.newbyteorder(">")
        data = np.fromfile(raw, dtype).reshape(height, width).astype(dtype.newbyteorder("="))
    nodata = band.get("noDataValue")
    return GdalRaster(data, None if nodata is None else float(nodata), tuple(info.get("geoTransform", ())),
                      info.get("coordinateSystem", {}).get("wkt", ""))


def same_wkt(a: str, b: str) -> bool:
    """Equal but for the line breaks and indentation of pretty-printed WKT."""
    return "".join(a.split()) == "".join(b.split())
