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


def write_asc(path: Path, rows, *, nodata=None, cellsize=30.0, xll=1000.0, yll=2000.0) -> Path:
    """An ESRI ASCII grid (any GDAL build reads it) holding `rows` (lists of numbers)."""
    lines = [f"ncols {len(rows[0])}", f"nrows {len(rows)}", f"xllcorner {xll}", f"yllcorner {yll}",
             f"cellsize {cellsize}"]
    if nodata is not None:
        lines.append(f"NODATA_value {nodata}")
    lines += [" ".join(repr(float(v)) if isinstance(v, float) else str(v) for v in row) for row in rows]
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.fixture
def terrain_asc(tmp_path):
    """A 300 x 200 synthetic terrain with a few NoData holes, as an ASCII grid."""
    import math
    rows = []
    for y in range(200):
        row = []
        for x in range(300):
            if (x - 50) ** 2 + (y - 60) ** 2 < 40 or (x == 250 and y == 10):
                row.append(-9999)
            else:
                row.append(round(500 + 80 * math.sin(x / 23.0) * math.cos(y / 17.0) + 0.37 * x - 0.21 * y, 2))
        rows.append(row)
    return write_asc(tmp_path / "terrain.asc", rows, nodata=-9999)
