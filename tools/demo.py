"""Demo of the ryk module: prints the version and the summary of a .ryk file.

Usage: demo.py [FILE.ryk]. Without a file, a small .ryk container is written
to a temporary directory first and summarised.
"""
import struct
import sys
import tempfile
from pathlib import Path

import ryk


def write_sample(path: Path) -> None:
    """A container with one 64 x 64 block of dummy payload and a NoData value."""
    wkt = b'LOCAL_CS["demo"]'
    payload = bytes(range(200))
    import zlib

    def header(index_offset: int) -> bytes:
        return (b"RYK\0" + struct.pack("<HB", 0x2, 0)
                + struct.pack("<6d", 500000.0, 30.0, 0.0, 4100000.0, 0.0, -30.0)
                + struct.pack("<I", len(wkt)) + wkt
                + struct.pack("<IIdHQ", 64, 64, 1.0, 0, index_offset)
                + struct.pack("<d", -32768.0))

    head_len = len(header(0))
    index = struct.pack("<I", 1) + struct.pack("<IIIIQQI", 0, 0, 64, 64, head_len, len(payload),
                                               zlib.crc32(payload))
    path.write_bytes(header(head_len + len(payload)) + payload + index)


def main() -> int:
    print(f"ryk {ryk.version()}")
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(tmp) / "sample.ryk"
        if len(sys.argv) <= 1:
            write_sample(path)
        info = ryk.info(str(path))
        print(f"{path.name}: {info.width} x {info.height}, precision {info.precision}, "
              f"{info.block_count} blocks, {info.total_payload_bytes} payload bytes, "
              f"NoData {info.nodata_value}, index at {info.index_offset}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
