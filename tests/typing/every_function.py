"""User code calling every function of ryk, checked with `mypy --strict` against the
package's stubs (tools/test.sh). It is type-checked, never run."""

from __future__ import annotations

import os
import pathlib
from typing import Any

import numpy as np
import numpy.typing as npt

import ryk


def every_function(dem: pathlib.Path, out: str | os.PathLike[str]) -> dict[str, Any]:
    encoded: ryk.EncodeResult = ryk.encode(dem, out, 0.01, "predictor", "extended", num_threads=2)
    counts: dict[int, int] = encoded.predictor_counts
    decoded: ryk.DecodeResult = ryk.decode(out, "part.tif", region=(0, 0, 256, 256), dtype="int16")
    report: ryk.AnalysisReport = ryk.analyze(dem, precision=0.5, wavelets=True)
    best: str = report.chosen_predictor_name
    bpp: float = report.budget.total_bpp
    info: ryk.FileInfo = ryk.info(out)
    nodata: float | None = info.nodata_value
    transform: ryk.GeoTransform = info.transform
    checked: ryk.VerifyResult = ryk.verify(out, dem)
    checksums_only: bool = ryk.verify(out).passed
    heights: npt.NDArray[Any] = ryk.read(out, (0, 0, 64, 64), dtype=np.float32)
    values, mask = ryk.read_quantized(out)
    steps: npt.NDArray[np.int32] = values
    holes: npt.NDArray[np.uint8] = mask
    data: bytes = ryk.encode_array(np.zeros((64, 64), dtype=np.int16), 1.0, nodata=-32768.0,
                                   transform=(0.0, 30.0, 0.0, 0.0, 0.0, -30.0), crs_wkt=info.wkt_projection)
    again: bytes = ryk.encode_array(heights, 0.01, transform=transform, context="extended")
    back: npt.NDArray[Any] = ryk.decode_array(data, region=None, num_threads=1, dtype=None)
    text: str = ryk.version() + ryk.__version__
    try:
        ryk.info("missing.ryk")
    except FileNotFoundError as e:
        text += str(e.errno)
    except ryk.CorruptFileError as e:
        text += str(e)
    except ryk.RykError as e:
        text += str(e)
    record: dict[str, Any] = encoded.to_dict()
    record.update(decoded.to_dict(), info=info.to_dict(), verify=checked.to_dict(), report=report.to_dict())
    record.update(counts=counts, best=best, bpp=bpp, nodata=nodata, checksums=checksums_only, steps=steps.shape,
                  holes=holes.shape, again=len(again), back=back.shape, text=text)
    return record


def every_report_function(dem: pathlib.Path, out: str | os.PathLike[str]) -> float:
    from ryk.report import ReportNumbers, report_numbers, write_report

    analysis: ryk.AnalysisReport = ryk.analyze(dem, precision=0.01)
    source: str = analysis.source
    analysis.plot(out)
    analysis.plot("report.html", context="simple")
    write_report(analysis.to_dict(), source, out, context="extended")
    numbers: ReportNumbers = report_numbers(analysis, dem, context="compact", picture_side=512)
    summaries: list[ryk.BlockSummary] = ryk.blocks(out)
    coding: str = summaries[0].coding
    return numbers.measured_bits_per_valid_pixel + summaries[0].size + len(coding)


def every_cloud_function(dem: pathlib.Path, out: str | os.PathLike[str]) -> float:
    ryk.encode(dem, out, 0.1, context="compact", overviews=True, overview_precision=1.0)
    levels: int = ryk.add_overviews(out, precision=None, num_threads=2)
    sizes: list[tuple[int, int]] = ryk.info(out).overviews
    zoomed: npt.NDArray[Any] = ryk.read("https://example.com/dem.ryk", (0, 0, 16, 16), overview=0)
    small, small_mask = ryk.read_quantized(out, overview=1)
    with ryk.open(out) as ds:
        ds_type: np.dtype[Any] = ds.dtype
        left, bottom, right, top = ds.bounds
        window: npt.NDArray[Any] = ds.read((0, 0, 8, 8), overview=None, dtype="float32", num_threads=1)
        q, m = ds.read_quantized(window=None, overview=0)
        geo: tuple[float, ...] = tuple(ds.transform)
        meta = (ds.width, ds.height, ds.shape, ds.nodata, ds.precision, ds.crs_wkt, ds.overviews, ds.name)
    return float(levels + len(sizes) + zoomed.size + small.size + small_mask.size + window.size + q.size + m.size
                 + len(geo) + len(meta) + left + bottom + right + top) + ds_type.itemsize
