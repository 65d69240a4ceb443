"""The one-page report of an analysis (ryk.report, AnalysisReport.plot): the page is drawn, its
numbers are the analysis's and a real encode's, its picture is read decimated without holding
the grid whole, and without matplotlib the error names the extra to install."""
import base64
import json
import math
import re
import sys
from pathlib import Path

import numpy as np
import pytest

import ryk
from conftest import dem, ryk_bytes, write_asc
from ryk import report

ALPS = "srtm3_alps_n47e009.tif"
EXTRA = "pip install 'ryk[plot]'"


def needs_matplotlib():
    pytest.importorskip("matplotlib", reason=f"drawing needs matplotlib ({EXTRA})")


@pytest.fixture(scope="module")
def holes_dem(tmp_path_factory) -> Path:
    """700 x 530 pixels of rough terrain (2 x 2 superblocks, the right and bottom ones clipped)
    with a lake of NoData and a NoData row along the top edge."""
    y, x = np.mgrid[0:530, 0:700]
    heights = np.round(800 + 120 * np.sin(x / 37.0) * np.cos(y / 23.0) + 0.4 * x + (x * y % 17) * 0.3, 1)
    heights[(x - 300) ** 2 + (y - 260) ** 2 < 60**2] = -9999
    heights[0, 100:200] = -9999
    path = tmp_path_factory.mktemp("holes") / "holes.asc"
    return write_asc(path, heights.tolist(), nodata=-9999)


def source(name: str, holes_dem: Path) -> tuple[Path, float]:
    """A DEM of the table of cases and the precision it is analysed at."""
    return (dem(ALPS), 0.01) if name == "alps" else (holes_dem, 0.1)


@pytest.mark.parametrize("name", ["alps", "holes"])
def test_page_has_its_size_and_four_drawn_panels(name, holes_dem, tmp_path):
    needs_matplotlib()
    from matplotlib.image import imread

    path, precision = source(name, holes_dem)
    out = tmp_path / "report.png"
    ryk.analyze(path, precision).plot(out)
    page = imread(out)
    width, height = (int(side * report.DPI) for side in report.PAGE_INCHES)
    assert page.shape[:2] == (height, width)
    background = page[0, 0, :3]
    for quadrant in (page[:height // 2, :width // 2], page[:height // 2, width // 2:],
                     page[height // 2:, :width // 2], page[height // 2:, width // 2:]):
        drawn = np.any(np.abs(quadrant[..., :3] - background) > 0.05, axis=-1)
        assert drawn.mean() > 0.05  # axes, pictures and text, not an empty panel


@pytest.mark.parametrize("context", ["simple", "extended", "compact"])
def test_numbers_are_the_analysis_and_a_real_encode(context, holes_dem, tmp_path):
    analysis = ryk.analyze(holes_dem, 0.1)
    record = analysis.to_dict()
    numbers = report.report_numbers(record, holes_dem, context=context)

    # Panel 2: the analysis's estimates as they are, per valid pixel as the axis says.
    estimates = record["precision_estimates"]
    valid, samples = record["raw"]["valid_pixels"], record["sample_count"]
    assert valid < samples and numbers.valid_pixels == valid
    assert numbers.precisions == [e["precision"] for e in estimates]
    assert numbers.estimated_file_bytes == [e["estimated_file_bytes"] for e in estimates]
    assert numbers.estimated_bits_per_valid_pixel == pytest.approx([e["bpp"] * samples / valid for e in estimates])
    assert numbers.budget == {name: record["budget"][key] for name, key in report.BUDGET_PARTS}
    assert numbers.budget_total_bpp == record["budget"]["total_bpp"]

    # The measured point is the encode ryk.encode makes.
    encoded = ryk.encode(holes_dem, tmp_path / "real.ryk", 0.1, context=context)
    assert numbers.measured_file_bytes == encoded.output_bytes == (tmp_path / "real.ryk").stat().st_size
    payload = ryk.info(tmp_path / "real.ryk").total_payload_bytes
    assert numbers.measured_payload_bytes == payload
    assert numbers.measured_bits_per_valid_pixel == pytest.approx(8 * payload / valid)
    if context == "compact":  # the analysis codes the compact model for real too
        assert 8 * payload / samples == pytest.approx(record["compact_bpp"])

    # Panel 3: every coded bit lies in one superblock; the clipped ones count their own pixels.
    sides = [np.minimum(512, n - 512 * np.arange(-(-n // 512))) for n in (530, 700)]
    assert numbers.superblock_bits_per_pixel.shape == (2, 2)
    assert (numbers.superblock_bits_per_pixel * np.outer(*sides)).sum() == pytest.approx(8 * payload)

    # Panel 4: the codings counted block by block are the encoder's own counts.
    counted = dict(zip(numbers.codings, numbers.coding_blocks, strict=True))
    if context == "compact":
        assert sum(counted.values()) == 4
        assert all(name.startswith(("adaptive", "static")) for name in counted)
        # the superblocks with NoData, in either format
        assert any("row fill" in name or "NoData mask" in name for name in counted)
    else:
        assert counted == {c["name"]: c["blocks"] for c in encoded.to_dict()["predictor_counts"]}
    assert numbers.coding_map.min() >= 0  # every pixel lies in a block

    # Panel 1: the picture is the decoded grid, NoData as NaN.
    assert numbers.step == 1 and numbers.nodata_value == -9999
    assert int(np.isnan(numbers.elevation).sum()) == numbers.nodata_pixels == record["nodata_pixels"] > 0
    assert numbers.extent == (1000.0, 1000.0 + 700 * 30, 2000.0, 2000.0 + 530 * 30)


@pytest.mark.parametrize("picture_side, read_columns", [(100, 512), (233, 4096), (700, 512), (1, 512)])
def test_picture_is_every_step_th_pixel_read_region_by_region(picture_side, read_columns, holes_dem, tmp_path,
                                                              monkeypatch):
    monkeypatch.setattr(report, "READ_COLUMNS", read_columns)
    numbers = report.report_numbers(ryk.analyze(holes_dem, 0.1), holes_dem, picture_side=picture_side)
    step = math.ceil(700 / picture_side)
    assert numbers.step == step
    ryk.encode(holes_dem, tmp_path / "whole.ryk", 0.1, context="compact")
    whole = ryk.read(tmp_path / "whole.ryk")
    expected = np.where(whole == -9999, np.nan, whole)[::step, ::step].astype(np.float32)
    np.testing.assert_array_equal(numbers.elevation, expected)
    assert numbers.coding_map.shape == expected.shape


def test_html_page_holds_its_four_figures_inline(holes_dem, tmp_path):
    needs_matplotlib()
    out = tmp_path / "report.html"
    report.write_report(ryk.analyze(holes_dem, 0.1), holes_dem, out, context="simple")
    page = out.read_text(encoding="utf-8")
    images = re.findall(r'<img src="data:image/png;base64,([A-Za-z0-9+/=]+)"', page)
    assert len(images) == 4
    assert all(base64.b64decode(image).startswith(b"\x89PNG\r\n\x1a\n") for image in images)
    assert len(re.findall(r"\b(?:src|href)=", page)) == 4  # nothing but the four images is referenced
    assert "http:" not in page and "https:" not in page and "<script" not in page and "<link" not in page


def test_without_matplotlib_the_error_names_the_extra(holes_dem, tmp_path, monkeypatch, capsys):
    for module in [m for m in sys.modules if m == "matplotlib" or m.startswith("matplotlib.")]:
        monkeypatch.delitem(sys.modules, module)
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # `import matplotlib` now fails
    analysis = ryk.analyze(holes_dem, 0.1)
    for draw in (lambda: analysis.plot(tmp_path / "a.png"),
                 lambda: report.write_report(analysis.to_dict(), holes_dem, tmp_path / "b.html")):
        with pytest.raises(ImportError, match=re.escape(EXTRA)):
            draw()
    assert not any(tmp_path.iterdir())  # nothing written, nothing encoded first
    assert report.main(["--check"]) == 3
    assert report.main([str(holes_dem), str(tmp_path / "c.png")]) == 3
    err = capsys.readouterr().err
    assert err.count("\n") == 2 and err.count(EXTRA) == 2 and "Traceback" not in err


def test_an_analysis_of_another_raster_is_refused(holes_dem, tmp_path):
    other = write_asc(tmp_path / "small.asc", [[1, 2, 3], [4, 5, 6]])
    with pytest.raises(ValueError, match=r"the analysis is of a 700 x 530 grid, but .*small.asc is 3 x 2"):
        report.report_numbers(ryk.analyze(holes_dem, 0.1), other)


def test_analysis_names_its_source_and_its_json_does_too(holes_dem):
    analysis = ryk.analyze(holes_dem)
    assert analysis.source == str(holes_dem) == analysis.to_dict()["source"]
    assert json.loads(json.dumps(analysis.to_dict()))["source"] == str(holes_dem)


PREDICTOR_NAMES = {"Gradient", "Left", "JPEG-LS", "Polynomial", "GAP (CALIC)", "Least Squares"}


@pytest.mark.parametrize("pipeline, context, precision, coding_is_right", [
    ("predictor", "extended", 0.1, PREDICTOR_NAMES.__contains__),
    ("predictor", "compact", 0.1, lambda coding: coding.startswith(("adaptive, ", "static"))),
    ("wavelet", "simple", 1.0, "wavelet".__eq__),
])
def test_blocks_are_the_index_with_each_block_coding(pipeline, context, precision, coding_is_right, holes_dem,
                                                     tmp_path):
    out = tmp_path / "t.ryk"
    ryk.encode(holes_dem, out, precision, pipeline=pipeline, context=context)
    summaries = ryk.blocks(out)
    assert all(coding_is_right(b.coding) for b in summaries), {b.coding for b in summaries}
    info = ryk.info(out)
    assert len(summaries) == info.block_count
    assert sum(b.size for b in summaries) == info.total_payload_bytes
    assert sum(b.width * b.height for b in summaries) == 700 * 530
    assert summaries[0].to_dict().keys() == {"x", "y", "width", "height", "offset", "size", "coding"}
    assert [b.offset for b in summaries] == sorted(b.offset for b in summaries)


@pytest.mark.parametrize("first_byte, message", [
    (b"", "Corrupt RYK: empty block"),
    (b"\x1f", "Corrupt RYK: unknown predictor id 31"),
])
def test_blocks_refuse_a_block_naming_no_coding(first_byte, message, tmp_path):
    path = tmp_path / "bad.ryk"
    path.write_bytes(ryk_bytes(width=1, height=1, blocks=[(0, 0, 1, 1, first_byte)]))
    with pytest.raises(ryk.CorruptFileError, match=re.escape(message)):
        ryk.blocks(path)
