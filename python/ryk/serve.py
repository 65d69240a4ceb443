"""Serve a folder over HTTP with byte-range support, for trying remote reads locally.

``python -m ryk.serve DIR [--port 8000] [--bind 127.0.0.1]`` serves ``DIR`` so that
``ryk.read("http://127.0.0.1:8000/dem.ryk", region=...)``, ``gdalinfo /vsicurl/http://...``
and web pages can read windows of ``.ryk`` files by range requests. Python's own
``http.server`` ignores ``Range`` headers and always sends whole files.

Single ranges are answered with ``206 Partial Content``, several ranges with a
``multipart/byteranges`` body, unsatisfiable ones with ``416``. The server counts
the requests and body bytes it sends (``RangeServer.requests``, ``.bytes_sent``).
"""

from __future__ import annotations

import argparse
import os
import re
import threading
from http import HTTPStatus
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

__all__ = ["RangeRequestHandler", "RangeServer", "main"]

_RANGE = re.compile(r"^\s*(\d*)\s*-\s*(\d*)\s*$")
_BOUNDARY = "ryk-byteranges"


def parse_ranges(header: str, size: int) -> list[tuple[int, int]] | None:
    """The ``(first, last)`` byte positions of a ``Range: bytes=...`` header, clipped to the
    file; ``[]`` when none is satisfiable, None when the header is not a byte-range one."""
    unit, _, spec = header.partition("=")
    if unit.strip().lower() != "bytes" or not spec:
        return None
    ranges = []
    for part in spec.split(","):
        m = _RANGE.match(part)
        if m is None:
            return None
        first, last = m.group(1), m.group(2)
        if first == "" and last == "":
            return None
        if first == "":  # the last N bytes
            n = int(last)
            if n == 0:
                continue
            ranges.append((max(0, size - n), size - 1))
            continue
        a = int(first)
        b = size - 1 if last == "" else min(int(last), size - 1)
        if a <= b and a < size:
            ranges.append((a, b))
    return ranges


class RangeRequestHandler(SimpleHTTPRequestHandler):
    """``SimpleHTTPRequestHandler`` that honours ``Range`` on files."""

    server: RangeServer
    protocol_version = "HTTP/1.1"

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - the base class's name
        if not self.server.quiet:
            super().log_message(format, *args)

    def end_headers(self) -> None:
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges")
        super().end_headers()

    def do_GET(self) -> None:  # noqa: N802 - http.server's name
        self._serve(send_body=True)

    def do_HEAD(self) -> None:  # noqa: N802 - http.server's name
        self._serve(send_body=False)

    def _send(self, data: bytes) -> None:
        self.wfile.write(data)
        self.server.count(0, len(data))

    def _serve(self, send_body: bool) -> None:
        self.server.count(1, 0)
        path = self.translate_path(self.path)
        if os.path.isdir(path) or not os.path.isfile(path):
            if send_body:
                super().do_GET()
            else:
                super().do_HEAD()
            return
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            header = self.headers.get("Range")
            ranges = parse_ranges(header, size) if header else None
            if ranges is None:
                self.send_response(HTTPStatus.OK)
                self.send_header("Content-Type", self.guess_type(path))
                self.send_header("Content-Length", str(size))
                self.end_headers()
                if send_body:
                    self._send(f.read())
                return
            if not ranges:
                self.send_response(HTTPStatus.REQUESTED_RANGE_NOT_SATISFIABLE)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if len(ranges) == 1:
                a, b = ranges[0]
                self.send_response(HTTPStatus.PARTIAL_CONTENT)
                self.send_header("Content-Type", self.guess_type(path))
                self.send_header("Content-Range", f"bytes {a}-{b}/{size}")
                self.send_header("Content-Length", str(b - a + 1))
                self.end_headers()
                if send_body:
                    f.seek(a)
                    self._send(f.read(b - a + 1))
                return
            parts = []
            for a, b in ranges:
                f.seek(a)
                head = (f"--{_BOUNDARY}\r\nContent-Type: application/octet-stream\r\n"
                        f"Content-Range: bytes {a}-{b}/{size}\r\n\r\n").encode()
                parts.append(head + f.read(b - a + 1) + b"\r\n")
            body = b"".join(parts) + f"--{_BOUNDARY}--\r\n".encode()
            self.send_response(HTTPStatus.PARTIAL_CONTENT)
            self.send_header("Content-Type", f"multipart/byteranges; boundary={_BOUNDARY}")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if send_body:
                self._send(body)


class RangeServer(ThreadingHTTPServer):
    """A threaded HTTP server of one folder with byte ranges; ``port=0`` picks a free port."""

    daemon_threads = True

    def __init__(self, directory: str | os.PathLike[str], host: str = "127.0.0.1", port: int = 0,
                 handler: type[RangeRequestHandler] = RangeRequestHandler, quiet: bool = True) -> None:
        self.directory = os.fspath(directory)
        self.quiet = quiet
        self._lock = threading.Lock()
        self.requests = 0
        self.bytes_sent = 0
        directory_name = self.directory

        class Bound(handler):  # type: ignore[valid-type, misc]
            def __init__(self, *args: Any, **kwargs: Any) -> None:
                super().__init__(*args, directory=directory_name, **kwargs)

        super().__init__((host, port), Bound)

    @property
    def url(self) -> str:
        """``http://host:port`` of the server."""
        host, port = self.server_address[:2]
        return f"http://{host}:{port}"

    def count(self, requests: int, body_bytes: int) -> None:
        with self._lock:
            self.requests += requests
            self.bytes_sent += body_bytes

    def reset_counts(self) -> None:
        with self._lock:
            self.requests = 0
            self.bytes_sent = 0


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(prog="python -m ryk.serve",
                                     description="Serve a folder over HTTP with byte-range support.")
    parser.add_argument("directory", nargs="?", default=".", help="folder to serve (default: the current one)")
    parser.add_argument("--port", type=int, default=8000, help="port (default 8000; 0 picks a free one)")
    parser.add_argument("--bind", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    args = parser.parse_args(argv)
    with RangeServer(args.directory, args.bind, args.port, quiet=False) as server:
        print(f"Serving {os.path.abspath(args.directory)} at {server.url}/ (Ctrl-C stops)", flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
