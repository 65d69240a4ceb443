"""One page of pictures of why a DEM compresses to the size it does (``ryk analyze --plot``,
``AnalysisReport.plot``).

``write_report(analysis, dem_path, out_path)`` is the one door: it encodes the DEM for real at
the analysis's precision (in a temporary directory), reads the file's block index and a
decimated picture of the grid back from it, and draws four panels: the DEM as a hillshade, size
against precision, the bits per superblock, and the coding each block got beside the estimated
bit budget. ``report_numbers`` returns the numbers the panels show, without drawing.

matplotlib is the optional extra ``ryk[plot]`` and is imported only when drawing; without it
drawing raises ImportError naming ``pip install 'ryk[plot]'``. ``python -m ryk.report`` is the
door the ryk program uses (``--check`` tells whether drawing can work here).
"""

from __future__ import annotations

import argparse
import base64
import html
import io
import json
import math
import os
import sys
import tempfile
from collections import Counter
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from . import CONTEXT_MODELS
from ._ryk import AnalysisReport, analyze, blocks, encode, info, read

if TYPE_CHECKING:
    from matplotlib.figure import Figure, SubFigure

PLOT_EXTRA = "pip install 'ryk[plot]'"
MISSING_MATPLOTLIB = f"drawing the report needs matplotlib >= 3.9: {PLOT_EXTRA}"

SUPERBLOCK = 512
# The page: 16 x 12 inches at 100 dots per inch, a 1600 x 1200 PNG; the HTML page's panels are
# drawn one by one at half the page's width and height.
PAGE_INCHES = (16.0, 12.0)
PANEL_INCHES = (8.0, 6.0)
DPI = 100
# The pictures show at most this many pixels along the DEM's longer side.
PICTURE_SIDE = 1024
# Columns of one region read for the picture: whole superblocks, so that each decodes once.
READ_COLUMNS = 8 * SUPERBLOCK

BUDGET_PARTS = (("magnitudes", "magnitude_class_bpp"), ("runs", "zero_run_bpp"), ("remainders", "remainder_bpp"),
                ("parameters", "params_bpp"), ("overhead", "overhead_bpp"))
NODATA_COLOUR = (0.85, 0.2, 0.75, 1.0)


@dataclass(frozen=True)
class ReportNumbers:
    """What the report's panels show, every number as drawn."""

    source: str
    width: int
    height: int
    precision: float
    nodata_value: float | None
    nodata_pixels: int
    valid_pixels: int
    # left, right, bottom, top of the grid in the CRS's units (pixels when the file has no transform)
    extent: tuple[float, float, float, float]
    axis_names: tuple[str, str]
    # height units per horizontal unit of the axes (1 for projected grids, about 1 / cos(latitude) in degrees)
    aspect: float
    # the pictures show every step-th pixel of every step-th row
    step: int
    # the decimated grid as decoded from the real encode, NaN for NoData
    elevation: npt.NDArray[np.float32]
    # panel 2: the analysis's estimates, the run's precision first
    precisions: list[float]
    estimated_bits_per_valid_pixel: list[float]
    estimated_file_bytes: list[int]
    # the real encode at `precision`
    context: str
    measured_file_bytes: int
    measured_payload_bytes: int
    measured_bits_per_valid_pixel: float
    # panel 3: coded bits per pixel of each superblock, superblock rows x superblock columns
    superblock_bits_per_pixel: npt.NDArray[np.float64]
    # panel 4: the codings the blocks got, most blocks first, and on the decimated grid the index
    # of each pixel's coding in `codings`
    codings: list[str]
    coding_blocks: list[int]
    coding_map: npt.NDArray[np.int16]
    budget: dict[str, float]
    budget_total_bpp: float


def write_report(analysis: AnalysisReport | Mapping[str, Any], dem_path: str | os.PathLike[str],
                 out_path: str | os.PathLike[str], *, context: str = "compact") -> None:
    """Writes the one-page report of `analysis` (ryk.analyze()'s report, or the dict of
    ``ryk analyze --json``) of the raster `dem_path` to `out_path`: an HTML page with the four
    figures inline as PNG when it ends in .html or .htm, else one picture in the format its
    suffix names (PNG without one). The DEM is encoded with `context` for the measured size.
    Raises ImportError naming ``pip install 'ryk[plot]'`` without matplotlib (before any work),
    ValueError when the analysis is not of this raster, and ryk's errors of encode()."""
    figure_class = _matplotlib_figure()
    numbers = report_numbers(analysis, dem_path, context=context)
    out = Path(out_path)
    if out.suffix.lower() in (".html", ".htm"):
        out.write_text(_html_page(numbers, figure_class), encoding="utf-8")
        return
    page = figure_class(figsize=PAGE_INCHES, dpi=DPI, layout="constrained")
    page.suptitle(_headline(numbers), fontsize=15, fontweight="bold")
    for panel, draw in zip(np.asarray(page.subfigures(2, 2)).flat, PANELS, strict=True):
        draw(panel, numbers)
    page.savefig(out, dpi=DPI)


def report_numbers(analysis: AnalysisReport | Mapping[str, Any], dem_path: str | os.PathLike[str], *,
                   context: str = "compact", picture_side: int = PICTURE_SIDE) -> ReportNumbers:
    """The numbers write_report draws: the analysis's estimates, and what a real encode of
    `dem_path` at its precision with `context` measures. Needs no matplotlib."""
    record = analysis.to_dict() if isinstance(analysis, AnalysisReport) else dict(analysis)
    precision = float(record["precision"])
    with tempfile.TemporaryDirectory(prefix="ryk-report-") as scratch:
        coded = Path(scratch) / "report.ryk"
        encode(dem_path, coded, precision, context=context)
        file_info = info(coded)
        if (file_info.width, file_info.height) != (record["width"], record["height"]):
            raise ValueError(f"the analysis is of a {record['width']} x {record['height']} grid, but "
                             f"{os.fspath(dem_path)} is {file_info.width} x {file_info.height}")
        summaries = blocks(coded)
        step = max(1, math.ceil(max(file_info.width, file_info.height) / picture_side))
        elevation = _decimated_elevation(coded, file_info.width, file_info.height, step, file_info.nodata_value)
        file_bytes = coded.stat().st_size

    width, height = file_info.width, file_info.height
    valid = int(record["raw"]["valid_pixels"])
    samples = int(record["sample_count"])
    per_valid_pixel = samples / valid if valid > 0 else math.nan
    estimates = record["precision_estimates"]

    superblocks = np.zeros((_ceil_div(height, SUPERBLOCK), _ceil_div(width, SUPERBLOCK)))
    for b in summaries:
        superblocks[b.y // SUPERBLOCK, b.x // SUPERBLOCK] += 8.0 * b.size
    superblock_pixels = np.outer(_side_lengths(height), _side_lengths(width))
    superblocks /= np.maximum(superblock_pixels, 1)

    counts = Counter(b.coding for b in summaries)
    codings = [name for name, _ in sorted(counts.items(), key=lambda item: (-item[1], item[0]))]
    category = {name: i for i, name in enumerate(codings)}
    coding_map = np.full(elevation.shape, -1, dtype=np.int16)
    for b in summaries:
        coding_map[_ceil_div(b.y, step):_ceil_div(b.y + b.height, step),
                   _ceil_div(b.x, step):_ceil_div(b.x + b.width, step)] = category[b.coding]

    payload = file_info.total_payload_bytes
    t = file_info.transform
    extent = (t.origin_x, t.origin_x + width * t.pixel_width, t.origin_y + height * t.pixel_height, t.origin_y)
    geographic = _is_geographic(file_info.wkt_projection)
    if geographic:
        axis_names = ("longitude (°)", "latitude (°)")
        aspect = 1.0 / max(math.cos(math.radians((extent[2] + extent[3]) / 2)), 0.01)
    elif file_info.wkt_projection:
        axis_names = ("easting", "northing")
        aspect = 1.0
    else:
        axis_names = ("x (no CRS)", "y (no CRS)")
        aspect = 1.0
    return ReportNumbers(
        source=os.fspath(dem_path), width=width, height=height, precision=precision,
        nodata_value=file_info.nodata_value, nodata_pixels=int(record["nodata_pixels"]), valid_pixels=valid,
        extent=extent, axis_names=axis_names, aspect=aspect, step=step, elevation=elevation,
        precisions=[float(e["precision"]) for e in estimates],
        estimated_bits_per_valid_pixel=[float(e["bpp"]) * per_valid_pixel for e in estimates],
        estimated_file_bytes=[int(e["estimated_file_bytes"]) for e in estimates],
        context=context, measured_file_bytes=file_bytes, measured_payload_bytes=payload,
        measured_bits_per_valid_pixel=8.0 * payload / valid if valid > 0 else math.nan,
        superblock_bits_per_pixel=superblocks, codings=codings, coding_blocks=[counts[c] for c in codings],
        coding_map=coding_map, budget={name: float(record["budget"][key]) for name, key in BUDGET_PARTS},
        budget_total_bpp=float(record["budget"]["total_bpp"]))


def _matplotlib_figure() -> type[Figure]:
    """matplotlib's Figure class (no pyplot: no window, no global figure state), or the
    ImportError that names the extra to install."""
    try:
        import matplotlib
        from matplotlib.figure import Figure
    except ImportError as e:
        raise ImportError(MISSING_MATPLOTLIB) from e
    major, minor = (int(part) for part in matplotlib.__version__.split(".")[:2])
    if (major, minor) < (3, 9):
        raise ImportError(f"{MISSING_MATPLOTLIB} (this is matplotlib {matplotlib.__version__})")
    return Figure


def _ceil_div(a: int, b: int) -> int:
    return -(-a // b)


def _side_lengths(side: int) -> npt.NDArray[np.float64]:
    """Pixels of each superblock along a grid side of `side` pixels (the last one clipped)."""
    return np.minimum(SUPERBLOCK, side - SUPERBLOCK * np.arange(_ceil_div(side, SUPERBLOCK))).astype(np.float64)


def _is_geographic(wkt: str) -> bool:
    text = wkt.lstrip().upper()
    return text.startswith(("GEOGCS", "GEOGCRS", "GEODCRS"))


def _decimated_elevation(path: Path, width: int, height: int, step: int,
                         nodata: float | None) -> npt.NDArray[np.float32]:
    """Every step-th pixel of every step-th row, NaN for NoData, read region by region (one
    stripe of superblocks and at most READ_COLUMNS columns at a time), so that memory never
    holds the grid whole."""
    out = np.full((_ceil_div(height, step), _ceil_div(width, step)), np.nan, dtype=np.float32)
    for y0 in range(0, height, SUPERBLOCK):
        rows = min(SUPERBLOCK, height - y0)
        first_row = (-y0) % step
        if first_row >= rows:
            continue
        for x0 in range(0, width, READ_COLUMNS):
            columns = min(READ_COLUMNS, width - x0)
            first_column = (-x0) % step
            if first_column >= columns:
                continue
            part = read(path, region=(x0, y0, columns, rows))[first_row::step, first_column::step]
            if nodata is not None and not math.isnan(nodata):
                part = np.where(part == nodata, np.nan, part)
            r, c = (y0 + first_row) // step, (x0 + first_column) // step
            out[r:r + part.shape[0], c:c + part.shape[1]] = part
    return out


def _headline(n: ReportNumbers) -> str:
    ratio = 4.0 * n.width * n.height / n.measured_file_bytes
    return (f"{Path(n.source).name} at precision {n.precision:g}: {_bytes_text(n.measured_file_bytes)}, "
            f"{n.measured_bits_per_valid_pixel:.3f} bits per valid pixel, {ratio:.1f} : 1 to float32 "
            f"({n.context} context model)")


def _bytes_text(count: float) -> str:
    for unit, size in (("GiB", 2**30), ("MiB", 2**20), ("KiB", 2**10)):
        if count >= size:
            return f"{count / size:.2f} {unit}"
    return f"{count:.0f} bytes"


def _map_axes(fig: Figure | SubFigure, n: ReportNumbers, title: str) -> Any:
    """Axes for a picture of the grid: the DEM's extent, the same in every map panel."""
    ax = fig.add_subplot()
    ax.set_title(title, fontsize=11)
    ax.set_xlabel(n.axis_names[0])
    ax.set_ylabel(n.axis_names[1])
    ax.set_xlim(n.extent[0], n.extent[1])
    ax.set_ylim(n.extent[2], n.extent[3])
    ax.set_aspect(n.aspect)
    # Map coordinates in full (no "1e6" offset), few enough to stay legible in a quarter page.
    ax.ticklabel_format(useOffset=False, style="plain")
    ax.locator_params(nbins=5)
    return ax


def _draw_dem(fig: Figure | SubFigure, n: ReportNumbers) -> None:
    from matplotlib.colors import LightSource
    from matplotlib.patches import Patch

    nodata = np.isnan(n.elevation)
    heights = np.where(nodata, np.nanmean(n.elevation) if not nodata.all() else 0.0, n.elevation)
    # Shading wants both sides in the same units: degrees of a geographic grid become metres.
    pixel_x = abs(n.extent[1] - n.extent[0]) / n.width * n.step
    pixel_y = abs(n.extent[3] - n.extent[2]) / n.height * n.step
    if n.axis_names[0].startswith("longitude"):
        pixel_y *= 110_574.0
        pixel_x *= 110_574.0 / n.aspect
    low, high = float(np.min(heights)), float(np.max(heights))
    shaded = LightSource(azdeg=315, altdeg=45).shade(
        heights.astype(np.float64), cmap=_colormap("gist_earth"), blend_mode="soft", vert_exag=2.0, dx=pixel_x,
        dy=pixel_y, vmin=low - 0.3 * (high - low), vmax=high if high > low else low + 1.0)
    shaded[nodata] = NODATA_COLOUR
    nodata_text = "no NoData value" if n.nodata_value is None else f"NoData {n.nodata_value:g}"
    share = 100.0 * n.nodata_pixels / max(n.width * n.height, 1)
    ax = _map_axes(fig, n, f"The DEM: hillshade of {n.width} × {n.height} pixels at precision {n.precision:g}\n"
                           f"elevations {low:.1f} to {high:.1f}; {nodata_text}, {n.nodata_pixels} pixels "
                           f"({share:.1f} %)")
    ax.imshow(shaded, extent=n.extent, interpolation="nearest", aspect=n.aspect)
    if n.nodata_pixels > 0:
        ax.legend(handles=[Patch(color=NODATA_COLOUR, label="NoData")], loc="lower right", fontsize=8)


def _draw_sizes(fig: Figure | SubFigure, n: ReportNumbers) -> None:
    ax = fig.add_subplot()
    ax.set_title(f"Size against precision: the analysis's estimates, and a real {n.context} encode at "
                 f"{n.precision:g}", fontsize=11)
    ax.plot(n.precisions, n.estimated_bits_per_valid_pixel, "o-", color="tab:blue", markersize=9,
            markerfacecolor="none", markeredgewidth=2, label="estimated bits per valid pixel (simple context)")
    ax.plot([n.precision], [n.measured_bits_per_valid_pixel], "*", color="tab:blue", markersize=16,
            markeredgecolor="black", label=f"measured bits per valid pixel ({n.context})")
    ax.set_xscale("log")
    ax.set_xlabel("precision (elevation units; coarser to the right)")
    ax.set_ylabel("bits per valid pixel", color="tab:blue")
    ax.axvline(n.precision, color="grey", linestyle=":", label=f"chosen precision {n.precision:g}")
    sizes = ax.twinx()
    unit, scale = next(((u, s) for u, s in (("MiB", 2**20), ("KiB", 2**10))
                        if max([*n.estimated_file_bytes, n.measured_file_bytes]) >= s), ("bytes", 1))
    sizes.plot(n.precisions, [b / scale for b in n.estimated_file_bytes], "s--", color="tab:orange", markersize=9,
               markerfacecolor="none", markeredgewidth=2, label="estimated file size")
    sizes.plot([n.precision], [n.measured_file_bytes / scale], "*", color="tab:orange", markersize=16,
               markeredgecolor="black", label=f"measured file size ({n.context})")
    sizes.set_ylabel(f"file size ({unit})", color="tab:orange")
    # Room above the highest point for the legend.
    sizes.set_ylim(0, 1.4 * max([*n.estimated_file_bytes, n.measured_file_bytes]) / scale)
    ax.set_ylim(0, 1.4 * np.nanmax([*n.estimated_bits_per_valid_pixel, n.measured_bits_per_valid_pixel, 1e-9]))
    low, high = min(n.precisions + [n.precision]), max(n.precisions + [n.precision])
    ax.set_xlim(low / 3, high * 3)
    handles = ax.get_legend_handles_labels()[0] + sizes.get_legend_handles_labels()[0]
    ax.legend(handles=handles, loc="upper left", fontsize=8, ncol=2)


def _draw_bits(fig: Figure | SubFigure, n: ReportNumbers) -> None:
    ax = _map_axes(fig, n, f"Where the bits go: coded bits per pixel of each {SUPERBLOCK} × {SUPERBLOCK} "
                           f"superblock\n(real {n.context} encode, {_bytes_text(n.measured_payload_bytes)} of blocks)")
    left, right, bottom, top = n.extent
    columns = np.concatenate([[0], np.cumsum(_side_lengths(n.width))]) / n.width
    rows = np.concatenate([[0], np.cumsum(_side_lengths(n.height))]) / n.height
    mesh = ax.pcolormesh(left + (right - left) * columns, top + (bottom - top) * rows, n.superblock_bits_per_pixel,
                         cmap=_colormap("magma"), shading="flat")
    fig.colorbar(mesh, ax=ax, label="bits per pixel", shrink=0.85)


def _draw_coding(fig: Figure | SubFigure, n: ReportNumbers) -> None:
    from matplotlib.colors import ListedColormap
    from matplotlib.patches import Patch

    map_fig, budget_fig = np.asarray(fig.subfigures(2, 1, height_ratios=[4, 1]))
    per_superblock = n.context == "compact"
    what = "block format of each superblock" if per_superblock else "predictor of each block"
    ax = _map_axes(map_fig, n, f"What the coder saw: the {what} ({n.context} encode)")
    palette = [_colormap("tab20")(i % 20) for i in range(max(len(n.codings), 1))]
    shown = np.ma.masked_less(n.coding_map, 0)
    ax.imshow(shown, extent=n.extent, interpolation="nearest", aspect=n.aspect, cmap=ListedColormap(palette),
              vmin=-0.5, vmax=len(palette) - 0.5)
    unit = "superblocks" if per_superblock else "blocks"
    map_fig.legend(handles=[Patch(color=palette[i], label=f"{name}\n({count} {unit})")
                            for i, (name, count) in enumerate(zip(n.codings, n.coding_blocks, strict=True))],
                   loc="outside right upper", fontsize=8)

    bar = budget_fig.add_subplot()
    bar.set_title(f"Estimated bit budget (simple context model): {n.budget_total_bpp:.3f} bits per pixel",
                  fontsize=10)
    start = 0.0
    for i, (name, bpp) in enumerate(n.budget.items()):
        bar.barh(0, bpp, left=start, color=_colormap("Set2")(i), label=f"{name} {bpp:.3f}")
        start += bpp
    bar.set_xlim(0, max(start, 1e-9))
    bar.set_yticks([])
    bar.set_xlabel("bits per pixel of the whole grid")
    budget_fig.legend(loc="outside lower center", ncol=len(n.budget), fontsize=8, frameon=False)


def _colormap(name: str) -> Any:
    from matplotlib import colormaps

    return colormaps[name]


PANELS = (_draw_dem, _draw_sizes, _draw_bits, _draw_coding)


def _html_page(n: ReportNumbers, figure_class: type[Figure]) -> str:
    """The four panels as PNG images inline (base64), so that the page needs nothing beside it."""
    images = []
    for draw in PANELS:
        panel = figure_class(figsize=PANEL_INCHES, dpi=DPI, layout="constrained")
        draw(panel, n)
        picture = io.BytesIO()
        panel.savefig(picture, format="png", dpi=DPI)
        encoded = base64.b64encode(picture.getvalue()).decode("ascii")
        images.append(f'<img src="data:image/png;base64,{encoded}" alt="{draw.__name__[6:]}">')
    headline = html.escape(_headline(n))
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            f"<title>{headline}</title>\n<style>body {{ font-family: sans-serif; margin: 1em; }} "
            "main { display: grid; grid-template-columns: repeat(2, minmax(0, 1fr)); gap: 1em; } "
            "img { width: 100%; height: auto; }</style>\n</head>\n<body>\n"
            f"<h1>{headline}</h1>\n<main>\n" + "\n".join(images) + "\n</main>\n</body>\n</html>\n")


def main(argv: Sequence[str] | None = None) -> int:
    """``python -m ryk.report DEM OUT [--analysis JSON] [--precision P] [--context C]``; exit
    status 0 when written, 3 without matplotlib, 2 on any other failure (one line on stderr)."""
    parser = argparse.ArgumentParser(prog="python -m ryk.report",
                                     description="Write the one-page report of how a DEM compresses (PNG, or "
                                                 "HTML for .html).")
    parser.add_argument("--check", action="store_true", help="only check that the report can be drawn here")
    parser.add_argument("dem", nargs="?", help="the raster")
    parser.add_argument("out", nargs="?", help="the report to write")
    parser.add_argument("--analysis", help="the raster's analysis as `ryk analyze --json` prints it "
                                           "(default: analyse it here)")
    parser.add_argument("--precision", type=float, default=1.0, help="precision of the analysis made here")
    parser.add_argument("--context", default="compact", choices=CONTEXT_MODELS,
                        help="context model of the real encode")
    args = parser.parse_args(argv)
    try:
        _matplotlib_figure()
        if args.check:
            return 0
        if args.dem is None or args.out is None:
            parser.error("DEM and OUT are needed")
        analysis: AnalysisReport | Mapping[str, Any]
        if args.analysis is not None:
            analysis = json.loads(Path(args.analysis).read_text(encoding="utf-8"))
        else:
            analysis = analyze(args.dem, precision=args.precision)
        write_report(analysis, args.dem, args.out, context=args.context)
    except ImportError as e:
        print(f"ryk: {e}", file=sys.stderr)
        return 3
    except Exception as e:  # the one line the ryk program's user sees, not a traceback
        print(f"ryk: report: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
