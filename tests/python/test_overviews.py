"""Overview levels inside compact files, and the value ranges the directory records.

A level pixel is the mean of the valid full-resolution values below it, quantized at the
levels' precision (round half away from zero), NoData where none is valid; levels halve
until the longer side is 512 pixels or less; the full grid's blocks stay as they were."""
import shutil
import struct
import threading

import numpy as np
import pytest

import ryk
from ryk.serve import RangeServer


def terrain(height: int, width: int, seed: int = 3) -> np.ndarray:
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    return 500 + 120 * np.sin(x / 61.0) * np.cos(y / 47.0) + rng.normal(0.0, 0.8, (height, width))


def expected_level(values: np.ndarray, mask: np.ndarray, factor: int, precision: float,
                   level_precision: float) -> tuple[np.ndarray, np.ndarray]:
    """The mean rule over factor x factor blocks of the full-resolution quantized grid."""
    h, w = values.shape
    hh, ww = -(-h // factor), -(-w // factor)
    sums = np.zeros((hh * factor, ww * factor), np.int64)
    counts = np.zeros_like(sums)
    sums[:h, :w] = np.where(mask == 0, values, 0)
    counts[:h, :w] = mask == 0
    s = sums.reshape(hh, factor, ww, factor).sum((1, 3))
    c = counts.reshape(hh, factor, ww, factor).sum((1, 3))
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = (s / c) * (precision / level_precision)
    q = np.where(c > 0, np.sign(mean) * np.floor(np.abs(mean) + 0.5), 0).astype(np.int32)
    return q, (c == 0).astype(np.uint8)


def through_index(data: bytes) -> bytes:
    """The file up to the end of its block index: what a reader without overviews reads."""
    wkt_length = struct.unpack_from("<I", data, 55)[0]
    index_offset = struct.unpack_from("<Q", data, 55 + 4 + wkt_length + 18)[0]
    count = struct.unpack_from("<I", data, index_offset)[0]
    return data[: index_offset + 4 + 36 * count]


@pytest.fixture(scope="module")
def holes():
    data = terrain(1300, 1100)
    data[200:420, 100:380] = -9999.0   # a lake of NoData spanning level pixels partly
    data[::7, 900] = -9999.0
    return data


@pytest.mark.parametrize("level_precision", [None, 0.5, 2.0])
def test_levels_follow_the_mean_rule(holes, level_precision):
    precision = 0.1
    data = ryk.encode_array(holes, precision, nodata=-9999.0, context="compact", overviews=True,
                            overview_precision=level_precision)
    lp = level_precision or precision
    with_ov = ryk.decode_array(data)
    plain = ryk.decode_array(ryk.encode_array(holes, precision, nodata=-9999.0, context="compact"))
    np.testing.assert_array_equal(with_ov, plain)  # the full grid reads as before

    path = f"/tmp/ryk-overviews-{level_precision}.ryk"
    with open(path, "wb") as f:
        f.write(data)
    with ryk.open(path) as ds:
        assert ds.overviews == [(550, 650), (275, 325)]
        values, mask = ds.read_quantized()
        for level, factor in enumerate((2, 4)):
            q, m = ds.read_quantized(overview=level)
            exp_q, exp_m = expected_level(values, mask, factor, precision, lp)
            np.testing.assert_array_equal(m, exp_m)
            np.testing.assert_array_equal(q[m == 0], exp_q[m == 0])
            elevations = ds.read(overview=level)
            np.testing.assert_array_equal(elevations[m == 0], q[m == 0] * lp)
            assert np.all(elevations[m == 1] == -9999.0)
        window = ds.read((100, 50, 200, 100), overview=0)
        np.testing.assert_array_equal(window, ds.read(overview=0)[50:150, 100:300])


def test_level_sizes_halve_down_to_512(tmp_path):
    cases = [((400, 500), []), ((513, 40), [(20, 257)]), ((1300, 2100), [(1050, 650), (525, 325), (263, 163)]),
             ((3, 1025), [(513, 2), (257, 1)])]
    for (h, w), sizes in cases:
        data = ryk.encode_array(terrain(h, w), 1.0, context="compact", overviews=True)
        (tmp_path / "f.ryk").write_bytes(data)
        assert ryk.info(tmp_path / "f.ryk").overviews == sizes, (h, w)


def test_add_overviews_rewrites_in_place_and_keeps_the_full_grid_bytes(tmp_path, holes):
    path = tmp_path / "a.ryk"
    plain = ryk.encode_array(holes, 0.1, nodata=-9999.0, context="compact")
    path.write_bytes(plain)
    assert ryk.add_overviews(path) == 2
    rewritten = path.read_bytes()
    assert ryk.read(path).tobytes() == ryk.decode_array(plain).tobytes()
    assert rewritten == ryk.encode_array(holes, 0.1, nodata=-9999.0, context="compact", overviews=True)
    assert not (tmp_path / "a.ryk.ryk-partial").exists()
    # Replacing the levels at another precision.
    assert ryk.add_overviews(path, precision=1.0) == 2
    assert ryk.read(path, overview=1).max() % 1.0 == 0.0


def test_overview_errors(tmp_path, holes):
    simple = tmp_path / "simple.ryk"
    simple.write_bytes(ryk.encode_array(holes[:600, :600], 0.1, nodata=-9999.0))
    before = simple.read_bytes()
    cases = [
        (lambda: ryk.add_overviews(simple), ValueError, 'overviews need the compact model (context "compact")'),
        (lambda: ryk.encode_array(holes, 0.1, overviews=True), ValueError,
         'overviews need the compact model (context "compact")'),
        (lambda: ryk.encode_array(holes, 0.1, context="compact", overviews=True, overview_precision=0.05),
         ValueError, "overview precision must be at least the file's precision"),
        (lambda: ryk.read(simple, overview=0), ValueError, "overview 0 does not exist: the file has 0 overview levels"),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind, match="^" + message.replace("(", r"\(").replace(")", r"\)")):
            call()
    assert simple.read_bytes() == before


def test_readers_without_overviews_read_the_full_grid():
    """What a reader that predates overviews reads of a file with them (the header, the blocks
    its index lists, the index) is the file without them but for the index offset: the same
    blocks at the same offsets, the same index entries."""
    data = terrain(1024, 1030)
    plain = ryk.encode_array(data, 0.5, context="compact")
    with_ov = ryk.encode_array(data, 0.5, context="compact", overviews=True)
    a, b = through_index(plain), through_index(with_ov)
    entries = 4 + 36 * 6  # 3 x 2 superblocks
    header = 85 + 4       # no WKT, no NoData; the header checksum follows
    index_a, index_b = len(a) - entries, len(b) - entries
    assert a[header:index_a] == b[header:index_a]   # the full grid's blocks
    assert a[index_a:] == b[index_b:]                 # its index
    assert a[:header - 12] == b[:header - 12]         # the header up to its index offset


@pytest.mark.parametrize("precision, make, expected", [
    (1.0, lambda d: np.round(d), "int16"),
    (1.0, lambda d: np.round(d) + 40000, "uint16"),
    (1.0, lambda d: np.round(d) * 1000, "int32"),
    (0.25, lambda d: d, "float32"),
    (0.01, lambda d: d, "float64"),
])
def test_dtype_comes_from_the_recorded_value_ranges(tmp_path, precision, make, expected):
    path = tmp_path / "t.ryk"
    path.write_bytes(ryk.encode_array(make(terrain(300, 200)), precision, context="compact"))
    with ryk.open(path) as ds:
        assert ds.dtype == np.dtype(expected)
        # The type holds every value exactly.
        np.testing.assert_array_equal(ds.read(dtype=ds.dtype).astype(np.float64), ds.read())


def test_zoomed_out_view_of_a_remote_file_reads_a_few_percent(tmp_path, monkeypatch):
    monkeypatch.setenv("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR")
    data = terrain(4100, 4100)
    path = tmp_path / "big.ryk"
    path.write_bytes(ryk.encode_array(data, 0.1, context="compact", overviews=True))
    server = RangeServer(tmp_path)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        with ryk.open(f"{server.url}/big.ryk") as ds:
            assert ds.overviews[3] == (257, 257)
            server.reset_counts()
            view = ds.read(overview=3)  # 1/16 of each side
        assert view.shape == (257, 257)
        assert server.bytes_sent <= 0.05 * path.stat().st_size, (server.bytes_sent, path.stat().st_size)
    finally:
        server.shutdown()
        server.server_close()
    shutil.rmtree(tmp_path, ignore_errors=True)
