"""Shared fixtures of the Python tests."""
import os
import struct
import zlib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DEM_DIR = Path(os.environ.get("RYK_DEM_DIR", ROOT.parent / "shared" / "data" / "dem"))


def dem(name: str) -> Path:
    """Path of a real DEM; skips the test where the shared data is absent."""
    path = DEM_DIR / name
    if not path.exists():
        pytest.skip(f"real terrain {name} not found in {DEM_DIR} (set RYK_DEM_DIR)")
    return path


def ryk_bytes(*, flags=0, pipeline_id=0, transform=(0.0, 1.0, 0.0, 0.0, 0.0, 1.0), wkt=b"",
              width=0, height=0, precision=1.0, context_model=0, nodata=None, blocks=(),
              index_offset=None) -> bytes:
    """A .ryk container built field by field from the documented layout.

    `blocks` is a sequence of (x, y, width, height, payload); the payloads follow
    the header and the index comes last. `index_offset` overrides the real one."""
    if nodata is not None:
        flags |= 0x2

    def header(offset: int) -> bytes:
        out = b"RYK\0" + struct.pack("<HB", flags, pipeline_id) + struct.pack("<6d", *transform)
        out += struct.pack("<I", len(wkt)) + wkt
        out += struct.pack("<IIdHQ", width, height, precision, context_model, offset)
        if flags & 0x2:
            out += struct.pack("<d", nodata)
        return out

    pos = len(header(0))
    payload = b""
    index = struct.pack("<I", len(blocks))
    for x, y, w, h, data in blocks:
        index += struct.pack("<IIIIQQI", x, y, w, h, pos + len(payload), len(data), zlib.crc32(data))
        payload += data
    real_offset = pos + len(payload)
    return header(real_offset if index_offset is None else index_offset) + payload + index
