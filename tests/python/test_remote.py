"""Reading .ryk files over HTTP: a window costs the directory and the blocks it meets.

A local server with byte ranges (ryk.serve) on 127.0.0.1 serves the files; it counts the
requests and body bytes it sends, and the tests assert those counts. Faults (missing files,
refused access, short or cut responses, a file that changes while open) end in errors that
name the URL, or in "Corrupt RYK: ..." where a checksum catches them; never in wrong values."""
import os
import shutil
import struct
import threading
import uuid
from http import HTTPStatus
from pathlib import Path

import numpy as np
import pytest

import ryk
from ryk.serve import RangeRequestHandler, RangeServer, parse_ranges


FIRST_READ = 16 * 1024  # what opening reads before the index


def terrain(width: int, height: int, seed: int = 7) -> np.ndarray:
    """Rough synthetic terrain: a few hills plus noise, so blocks are tens of KiB."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    surface = 800 + 300 * np.sin(x / 97.0) * np.cos(y / 71.0) + 0.05 * x
    return surface + rng.normal(0.0, 3.0, size=(height, width))


@pytest.fixture(autouse=True)
def no_folder_listing(monkeypatch):
    """GDAL's advice for cloud files: opening one does not list its folder (else /vsicurl/ asks
    the server for the folder too, which a count of requests would include)."""
    monkeypatch.setenv("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR")


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """A folder served on 127.0.0.1 holding `big.ryk` (compact, 2048 x 1536: 4 x 3 superblocks)."""
    root = tmp_path_factory.mktemp("served")
    data = terrain(2048, 1536)
    (root / "big.ryk").write_bytes(ryk.encode_array(data, 0.1, context="compact"))
    server = RangeServer(root)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server, root
    server.shutdown()
    server.server_close()


def fresh_copy(root: Path, name: str = "big.ryk") -> str:
    """A copy under a new name: GDAL caches what it fetched per URL for the whole process."""
    copy = f"{uuid.uuid4().hex}.ryk"
    shutil.copyfile(root / name, root / copy)
    return copy


def index_of(path: Path) -> list[tuple[int, int, int, int, int, int]]:
    """The block index as (x, y, width, height, offset, size) tuples, read as the format lays it out."""
    data = path.read_bytes()
    wkt_length = struct.unpack_from("<I", data, 55)[0]
    index_offset = struct.unpack_from("<Q", data, 55 + 4 + wkt_length + 18)[0]
    count = struct.unpack_from("<I", data, index_offset)[0]
    return [struct.unpack_from("<IIIIQQ", data, index_offset + 4 + 36 * i) for i in range(count)]


def directory_bytes(path: Path) -> int:
    """What opening reads: the first 16 KiB and the index (count and 36 bytes an entry)."""
    return min(FIRST_READ, path.stat().st_size) + 4 + 36 * ryk.info(path).block_count


def test_parse_ranges_follows_http_rules():
    cases = [
        ("bytes=0-9", 100, [(0, 9)]),
        ("bytes=90-", 100, [(90, 99)]),
        ("bytes=-10", 100, [(90, 99)]),
        ("bytes=95-200", 100, [(95, 99)]),
        ("bytes=0-1, 5-6", 100, [(0, 1), (5, 6)]),
        ("bytes=100-", 100, []),
        ("items=0-1", 100, None),
        ("bytes=x-1", 100, None),
    ]
    for header, size, expected in cases:
        assert parse_ranges(header, size) == expected, header


@pytest.mark.parametrize("form", ["http", "vsicurl"])
def test_window_reads_only_the_directory_and_its_blocks(served, form):
    server, root = served
    name = fresh_copy(root)
    url = f"{server.url}/{name}"
    path = url if form == "http" else f"/vsicurl/{url}"
    region = (600, 300, 256, 256)  # meets superblocks (1, 0) and (1, 1)
    expected = ryk.read(root / name, region)
    blocks = [b for b in index_of(root / name) if b[0] == 512 and b[1] in (0, 512)]
    assert len(blocks) == 2

    server.reset_counts()
    window = ryk.read(path, region)
    np.testing.assert_array_equal(window, expected)
    block_bytes = sum(b[5] for b in blocks)
    size = (root / name).stat().st_size
    # GDAL fetches whole 16 KiB chunks: allow one more at each end of each range.
    assert server.bytes_sent <= directory_bytes(root / name) + 1.25 * block_bytes + 4 * 16384
    assert server.bytes_sent < size / 2
    assert server.requests <= 5


def test_info_reads_only_the_directory(served):
    server, root = served
    name = fresh_copy(root)
    server.reset_counts()
    info = ryk.info(f"{server.url}/{name}")
    assert info.to_dict() == ryk.info(root / name).to_dict()
    assert server.requests <= 3
    assert server.bytes_sent <= directory_bytes(root / name) + 16384


def test_every_reader_accepts_urls(served, tmp_path):
    server, root = served
    url = f"{server.url}/{fresh_copy(root)}"
    local = root / "big.ryk"
    region = (1900, 1400, 148, 136)  # the corner superblock, to the grid's edge
    np.testing.assert_array_equal(ryk.read_quantized(url, region), ryk.read_quantized(local, region))
    assert ryk.verify(url).passed
    ryk.decode(url, tmp_path / "out.tif", region=region)
    assert (tmp_path / "out.tif").stat().st_size > 0


@pytest.mark.parametrize("status", [HTTPStatus.NOT_FOUND, HTTPStatus.FORBIDDEN])
def test_refused_files_name_the_url(served, status):
    server, _ = served
    url = f"{server.url}/refused-{int(status)}.ryk"
    with FaultyServer(server.directory, status=status) as faulty:
        url = f"{faulty.url}/refused.ryk"
        with pytest.raises(RuntimeError) as caught:
            ryk.read(url)
    message = str(caught.value)
    assert message.startswith(f"Failed to open file for reading: {url}"), message
    assert not isinstance(caught.value, FileNotFoundError)


@pytest.mark.parametrize("fault", ["short", "cut"])
@pytest.mark.parametrize("break_after", [2, 3], ids=["index", "blocks"])
def test_broken_responses_fail_cleanly(served, fault, break_after):
    """Responses after the first `break_after` (the size and the head; then the index too) are
    short or cut off."""
    _, root = served
    name = fresh_copy(root)
    with FaultyServer(root, break_after=break_after, fault=fault) as faulty:
        url = f"{faulty.url}/{name}"
        with pytest.raises(RuntimeError) as caught:
            ryk.read(url, (0, 0, 1024, 1024))
    message = str(caught.value)
    assert message.startswith(f"Failed to read file: {url}") or message.startswith("Corrupt RYK: "), message


class FaultyServer:
    """A range server that answers every request with `status`; or whose responses after the
    first `break_after` send half the bytes they announce (`cut`: then close the connection;
    `short`: a shorter body with a matching, shorter Content-Length); or that answers the one
    request after the first `fail_once_after` with 503."""

    def __init__(self, directory, status=None, break_after=None, fault="cut", fail_once_after=None):
        outer = self

        class Handler(RangeRequestHandler):
            def _serve(self, send_body):
                with outer.lock:
                    outer.seen += 1
                    n = outer.seen
                    fail = fail_once_after is not None and n > fail_once_after and outer.failed == 0
                    if fail:
                        outer.failed += 1
                if fail:
                    self.send_error(HTTPStatus.SERVICE_UNAVAILABLE)
                    return
                if status is not None:
                    self.send_error(status)
                    return
                if break_after is None or n <= break_after:
                    return super()._serve(send_body)
                header = self.headers.get("Range", "")
                ranges = parse_ranges(header, os.path.getsize(self.translate_path(self.path))) or []
                if len(ranges) != 1:
                    self.send_error(HTTPStatus.BAD_REQUEST)
                    return
                a, b = ranges[0]
                size = os.path.getsize(self.translate_path(self.path))
                with open(self.translate_path(self.path), "rb") as f:
                    f.seek(a)
                    body = f.read(b - a + 1)
                half = body[: len(body) // 2]
                self.send_response(HTTPStatus.PARTIAL_CONTENT)
                if fault == "cut":
                    self.send_header("Content-Range", f"bytes {a}-{b}/{size}")
                    self.send_header("Content-Length", str(len(body)))
                else:
                    self.send_header("Content-Range", f"bytes {a}-{a + len(half) - 1}/{size}")
                    self.send_header("Content-Length", str(len(half)))
                self.end_headers()
                self.wfile.write(half)
                self.wfile.flush()
                if fault == "cut":
                    self.close_connection = True
                    self.connection.shutdown(2)

        self.lock = threading.Lock()
        self.seen = 0
        self.failed = 0
        self.server = RangeServer(directory, handler=Handler)
        self.url = self.server.url

    def __enter__(self):
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def test_serve_module_answers_ranges(served):
    """The server users run (python -m ryk.serve) sends what a range asks, and whole files."""
    import urllib.request

    server, root = served
    url = f"{server.url}/big.ryk"
    data = (root / "big.ryk").read_bytes()
    request = urllib.request.Request(url, headers={"Range": "bytes=4-11"})
    with urllib.request.urlopen(request) as response:
        assert response.status == 206
        assert response.headers["Content-Range"] == f"bytes 4-11/{len(data)}"
        assert response.read() == data[4:12]
    with urllib.request.urlopen(url) as response:
        assert response.read() == data
    assert struct.unpack("<4s", data[:4])[0] == b"RYK\0"


def test_a_file_replaced_while_open_fails_its_checksum(served):
    """The directory read on opening no longer matches the blocks: the block checksum says so."""
    server, root = served
    name = fresh_copy(root)
    with ryk.open(f"{server.url}/{name}") as ds:
        first = ds.read((0, 0, 64, 64))
        other = bytearray((root / name).read_bytes())
        for b in index_of(root / name):
            if b[0] == 512 and b[1] == 512:
                other[b[4] + b[5] // 2] ^= 0xFF
        (root / name).write_bytes(bytes(other))
        np.testing.assert_array_equal(ds.read((0, 0, 64, 64)), first)  # an unchanged block still reads
        with pytest.raises(RuntimeError, match="^Corrupt RYK: block CRC32 mismatch$"):
            ds.read((600, 600, 64, 64))


def test_retries_follow_gdal_settings(served, monkeypatch):
    """A server that fails the block request once with 503: GDAL_HTTP_MAX_RETRY makes GDAL ask again."""
    _, root = served
    monkeypatch.setenv("GDAL_HTTP_MAX_RETRY", "2")
    monkeypatch.setenv("GDAL_HTTP_RETRY_DELAY", "0.05")
    name = fresh_copy(root)
    expected = ryk.read(root / name, (600, 300, 256, 256))
    with FaultyServer(root, fail_once_after=2) as faulty:
        window = ryk.read(f"{faulty.url}/{name}", (600, 300, 256, 256))
        assert faulty.failed == 1
    np.testing.assert_array_equal(window, expected)
