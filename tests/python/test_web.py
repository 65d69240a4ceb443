"""The browser decoder end to end: build/web served with byte ranges on
127.0.0.1, headless Chromium decoding windows through check.html, compared
with ryk.read of the same windows (the sum of the finite float32 values and
the count of NaN), for both models, with and without NoData, at several
precisions; damaged files report the library's message.

Skips where build/web (bash tools/build-web.sh) or Chromium is missing;
tools/test.sh builds and installs both, so CI runs it.
"""
from __future__ import annotations

import re
import tempfile
import threading
from collections.abc import Iterator
from pathlib import Path

import numpy as np
import pytest
import ryk
from ryk.serve import RangeServer

from chromium_page import CHROMIUM, ChromiumPage

ROOT = Path(__file__).resolve().parents[2]
WEB = ROOT / "build" / "web"
BROWSER_SECONDS = 90  # a bound on one page, far above the second or two it takes

pytestmark = [
    pytest.mark.skipif(not (WEB / "ryk-wasm.wasm").exists(),
                       reason=f"{WEB} is missing: run bash tools/build-web.sh"),
    pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed: run bash tools/setup-web.sh"),
]


def terrain(width: int, height: int, seed: int) -> np.ndarray:
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    rng = np.random.default_rng(seed)
    return 1500 + 300 * np.sin(x / 91.0) * np.cos(y / 67.0) + 0.2 * x + rng.normal(0, 0.5, size=x.shape)


def with_holes(z: np.ndarray, fill: float) -> np.ndarray:
    z = z.copy()
    z[100:180, 200:420] = fill
    z[600:, 1000:] = fill  # the bottom-right superblock's corner
    z[::37, ::53] = fill
    return z


# name: (array, precision, encode options)
FILES = {
    "compact_nodata_001.ryk": (with_holes(terrain(1100, 700, 1), -9999.0), 0.01,
                               {"context": "compact", "nodata": -9999.0}),
    "compact_05.ryk": (terrain(700, 530, 2), 0.5, {"context": "compact"}),
    "overviews_01.ryk": (with_holes(terrain(1500, 1100, 6), -9999.0), 0.1,
                         {"context": "compact", "nodata": -9999.0, "overviews": True, "overview_precision": 0.5}),
    "simple_nan_1.ryk": (with_holes(terrain(1100, 700, 3), np.nan), 1.0, {"context": "simple"}),
    "simple_01.ryk": (terrain(600, 600, 4), 0.1, {"context": "simple"}),
    "extended_nodata_025.ryk": (with_holes(terrain(530, 520, 5), -1.0), 0.25,
                                {"context": "extended", "nodata": -1.0}),
}


@pytest.fixture(scope="module")
def site() -> Iterator[tuple[str, Path]]:
    """The URL of a server of build/web (as /web/) and of the test files (as /data/)."""
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        (root / "web").symlink_to(WEB, target_is_directory=True)
        data = root / "data"
        data.mkdir()
        for name, (array, precision, options) in FILES.items():
            (data / name).write_bytes(ryk.encode_array(array, precision, **options))
        good = (data / "compact_05.ryk").read_bytes()
        blocks = bytearray(good)
        blocks[len(good) // 2] ^= 0x10  # inside a block
        (data / "bad_block.ryk").write_bytes(bytes(blocks))
        header = bytearray(good)
        header[30] ^= 0x01  # a transform coefficient
        (data / "bad_header.ryk").write_bytes(bytes(header))
        (data / "not_ryk.ryk").write_bytes(b"GIF89a" + bytes(200))
        with RangeServer(root) as server:
            thread = threading.Thread(target=server.serve_forever, daemon=True)
            thread.start()
            try:
                yield server.url, data
            finally:
                server.shutdown()


def browser_title(url: str) -> str:
    """document.title of the check page at `url` once it has decoded (or failed)."""
    with ChromiumPage(url) as page:
        return page.wait_title("ryk:pending", BROWSER_SECONDS)


def expected_title(path: Path, x: int, y: int, w: int, h: int, overview: int | None = None) -> str:
    """The check page's title for the window, from ryk.read: float32 values summed in row-major order."""
    a = ryk.read(path, region=(x, y, w, h), overview=overview)
    nodata = ryk.info(path).nodata_value
    nan = np.isnan(a)
    if nodata is not None and not np.isnan(nodata):
        nan |= a == nodata
    finite = a.astype(np.float32)[~nan].astype(np.float64)
    total = 0.0
    for v in finite.tolist():  # the page's order of additions, so that the binary64 sums agree exactly
        total += v
    return f"ryk:{w}x{h}:{total:.3f}:{int(nan.sum())}"


WINDOWS = [
    ("compact_nodata_001.ryk", (0, 0, 1100, 700)),
    ("compact_nodata_001.ryk", (480, 90, 600, 700)),  # six superblocks, past the bottom edge
    ("compact_05.ryk", (0, 0, 700, 530)),
    ("compact_05.ryk", (690, 525, 40, 40)),  # the last pixels, most of the window past the edges
    ("simple_nan_1.ryk", (0, 0, 1100, 700)),
    ("simple_nan_1.ryk", (500, 500, 13, 7)),
    ("simple_01.ryk", (100, 510, 450, 90)),
    ("extended_nodata_025.ryk", (0, 0, 530, 520)),
]


@pytest.mark.parametrize(("name", "window"), WINDOWS, ids=[f"{n}-{'_'.join(map(str, w))}" for n, w in WINDOWS])
def test_window_equals_the_library(site: tuple[str, Path], name: str, window: tuple[int, int, int, int]) -> None:
    url, data = site
    x, y, w, h = window
    title = browser_title(f"{url}/web/check.html?src=/data/{name}&x={x}&y={y}&w={w}&h={h}")
    assert title == expected_title(data / name, x, y, w, h)


@pytest.mark.parametrize("overview, window", [(0, (0, 0, 750, 550)), (0, (300, 200, 400, 300)),
                                              (1, (0, 0, 375, 275))])
def test_overview_window_equals_the_library(site: tuple[str, Path], overview: int,
                                             window: tuple[int, int, int, int]) -> None:
    url, data = site
    x, y, w, h = window
    title = browser_title(f"{url}/web/check.html?src=/data/overviews_01.ryk&overview={overview}"
                          f"&x={x}&y={y}&w={w}&h={h}")
    assert title == expected_title(data / "overviews_01.ryk", x, y, w, h, overview)


def test_window_on_the_main_thread_equals_the_workers(site: tuple[str, Path]) -> None:
    url, data = site
    title = browser_title(f"{url}/web/check.html?src=/data/compact_nodata_001.ryk&x=0&y=0&w=1100&h=700&workers=0")
    assert title == expected_title(data / "compact_nodata_001.ryk", 0, 0, 1100, 700)


@pytest.mark.parametrize(("name", "message"), [
    ("bad_block.ryk", "Corrupt RYK: block CRC32 mismatch"),
    ("bad_header.ryk", "Corrupt RYK: header checksum mismatch"),
    ("not_ryk.ryk", "Invalid RYK magic signature"),
])
def test_damaged_file_reports_the_library_message(site: tuple[str, Path], name: str, message: str) -> None:
    url, data = site
    with pytest.raises(ryk.CorruptFileError, match=re.escape(message)):
        ryk.read(data / name)
    assert browser_title(f"{url}/web/check.html?src=/data/{name}&x=0&y=0&w=700&h=530") == f"ryk-error:{message}"


def test_missing_file_names_the_url_and_status(site: tuple[str, Path]) -> None:
    url, _ = site
    title = browser_title(f"{url}/web/check.html?src=/data/absent.ryk")
    assert title == f"ryk-error:Failed to read file: {url}/data/absent.ryk (65536 bytes at offset 0): HTTP 404"



def test_map_page_shows_the_file_and_the_elevation_under_the_cursor(site: tuple[str, Path]) -> None:
    url, data = site
    with ChromiumPage(f"{url}/web/index.html?src=/data/compact_05.ryk") as page:
        page.wait_for("document.querySelectorAll('.leaflet-tile-loaded').length > 0", BROWSER_SECONDS)
        assert page.evaluate("document.getElementById('readout').textContent") == \
            "700 x 530 pixels, precision 0.5"
        # Drawn tiles hold shaded ground: some opaque pixel that is neither black nor white.
        shaded = page.evaluate("""[...document.querySelectorAll('canvas.leaflet-tile-loaded')].some((c) => {
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            for (let i = 0; i < d.length; i += 4) if (d[i + 3] === 255 && d[i] > 0 && d[i] < 255) return true;
            return false; })""")
        assert shaded
        # The cursor over a pixel: the readout gives that pixel's elevation.
        page.evaluate("""(() => { const m = document.getElementById('map'); const r = m.getBoundingClientRect();
            m.dispatchEvent(new MouseEvent('mousemove', {clientX: r.left + r.width / 2, clientY: r.top + r.height / 2,
                                                         bubbles: true})); })()""")
        text = page.wait_for("""(() => { const t = document.getElementById('readout').textContent;
            return t.startsWith('pixel') && !t.endsWith('…') ? t : ''; })()""", BROWSER_SECONDS)
    m = re.match(r"pixel (\d+), (\d+) \(.*\): (-?[0-9.]+)$", text)
    assert m, text
    col, row = int(m.group(1)), int(m.group(2))
    assert float(m.group(3)) == pytest.approx(float(ryk.read(data / "compact_05.ryk", region=(col, row, 1, 1))[0, 0]),
                                              abs=0.0005)
