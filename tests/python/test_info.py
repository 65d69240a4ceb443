"""ryk.info on containers crafted byte by byte, the module's surface and its errors."""
import math
import struct

import pytest

import ryk
from conftest import ryk_bytes

TRANSFORM = (500000.5, 30.0, 0.25, 4100000.0, -0.125, -30.0)


@pytest.mark.parametrize(
    "fields",
    [
        dict(),
        dict(nodata=-32768.0, wkt=b'PROJCS["UTM 11N"]', width=1197, height=643, precision=0.01,
             context_model=1, pipeline_id=1, flags=0x8, transform=TRANSFORM),
        dict(nodata=math.nan, width=3, height=2, blocks=[(0, 0, 3, 2, b"\x41\x00\x40")]),
        dict(width=1000, height=700, blocks=[(0, 0, 512, 512, bytes(100)), (512, 0, 488, 512, b"xyz"),
                                              (0, 512, 64, 64, b"")]),
    ],
    ids=["empty", "nodata-wkt-wavelet", "nan-nodata", "three-blocks"],
)
def test_info_reads_every_field(tmp_path, fields):
    path = tmp_path / "f.ryk"
    path.write_bytes(ryk_bytes(**fields))
    info = ryk.info(str(path))
    blocks = fields.get("blocks", [])
    assert info.width == fields.get("width", 0)
    assert info.height == fields.get("height", 0)
    assert info.precision == fields.get("precision", 1.0)
    assert info.pipeline_id == fields.get("pipeline_id", 0)
    assert info.context_model == fields.get("context_model", 0)
    nodata = fields.get("nodata")
    assert info.flags == fields.get("flags", 0) | (0x2 if nodata is not None else 0)
    if nodata is None:
        assert info.nodata_value is None
    elif math.isnan(nodata):
        assert math.isnan(info.nodata_value)
    else:
        assert info.nodata_value == nodata
    assert info.wkt_projection == fields.get("wkt", b"").decode()
    t = info.transform
    assert isinstance(t, ryk.GeoTransform)
    assert (t.origin_x, t.pixel_width, t.rotation_x, t.origin_y, t.rotation_y, t.pixel_height) == \
        fields.get("transform", (0.0, 1.0, 0.0, 0.0, 0.0, 1.0))
    assert info.block_count == len(blocks)
    assert info.total_payload_bytes == sum(len(b[4]) for b in blocks)
    assert info.index_offset == path.stat().st_size - 4 - 36 * len(blocks)


def test_info_errors(tmp_path):
    good = ryk_bytes(blocks=[(0, 0, 1, 1, b"ab")])
    ctx2 = bytearray(good)
    ctx2[75:77] = struct.pack("<H", 3)  # 2 is the compact model
    cases = {
        "short": (good[:3], "Corrupt RYK: failed to read magic"),
        "magic": (b"RYJ\0" + good[4:], "Invalid RYK magic signature"),
        "context": (bytes(ctx2), "Corrupt RYK: invalid context model 3"),
        "header": (good[:70], "Corrupt RYK: failed to read header"),
        "nodata": (ryk_bytes(nodata=1.0)[:89], "Corrupt RYK: failed to read nodata value"),
        "unfinalized": (ryk_bytes(index_offset=0), "Invalid RYK file: No index offset"),
        "offset": (ryk_bytes(index_offset=10**6), "Corrupt RYK: index offset lies outside the file"),
        "index": (good[:-1], "Corrupt RYK: index exceeds file size"),
    }
    for name, (data, message) in cases.items():
        path = tmp_path / f"{name}.ryk"
        path.write_bytes(data)
        with pytest.raises(RuntimeError) as err:
            ryk.info(str(path))
        assert str(err.value) == message, name
    missing = tmp_path / "missing.ryk"
    with pytest.raises(RuntimeError, match="^Failed to open file for reading: " + str(missing) + "$"):
        ryk.info(str(missing))


def test_module_surface():
    assert ryk.version() == "0.3.0"
    assert ryk.__version__ == "0.3.0"
    assert ryk.__doc__ == ("zivizu Python bindings: terrain compression (.ryk format). "
                           "File-level API: encode/decode/analyze/info/verify.")
    assert ryk.info.__doc__.endswith("Read .ryk header and block index summary without decoding payloads.")
    assert ryk.version.__doc__.endswith("Return the libryk version string.")
    assert ryk.FileInfo.__doc__ == "Metadata of a .ryk file (header + block index summary)."
    assert ryk.GeoTransform.__doc__ == "GDAL geotransform (origin + pixel size + rotation)."


def test_results_are_read_only_without_constructors(tmp_path):
    path = tmp_path / "f.ryk"
    path.write_bytes(ryk_bytes(width=5))
    info = ryk.info(str(path))
    with pytest.raises(AttributeError):
        info.width = 6
    with pytest.raises(AttributeError):
        info.transform.origin_x = 1.0
    for cls in (ryk.FileInfo, ryk.GeoTransform):
        with pytest.raises(TypeError):
            cls()
    attrs = [a for a in vars(ryk.FileInfo) if not a.startswith("_") and a != "to_dict"]
    assert attrs == ["width", "height", "precision", "pipeline_id", "context_model", "flags", "nodata_value",
                     "wkt_projection", "transform", "index_offset", "block_count", "total_payload_bytes", "overviews"]
    assert [a for a in vars(ryk.GeoTransform) if not a.startswith("_") and a != "to_dict"] == \
        ["origin_x", "origin_y", "pixel_width", "pixel_height", "rotation_x", "rotation_y"]
    assert ryk.FileInfo.nodata_value.__doc__ == "NoData value, or None when the source had none."


def test_info_argument_conversion():
    with pytest.raises(TypeError):
        ryk.info(5)


def test_type_stubs_cover_the_module():
    import ast
    from pathlib import Path
    package = Path(ryk.__file__).parent
    assert (package / "py.typed").exists()
    stub = package / "_ryk.pyi"
    assert stub.exists(), f"no type stubs beside {ryk.__file__}"
    tree = ast.parse(stub.read_text())
    names = {node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    # Submodules (ryk.dask, ryk.zarr, once imported) are Python sources of their own.
    public = {n for n in dir(ryk) if not n.startswith("_") and not isinstance(getattr(ryk, n), type(ast))}
    assert public - names == {"RykError", "CorruptFileError", "MissingInputError",  # ryk/_errors.py
                              "CONTEXT_MODELS", "PIPELINES", "TUNES"}  # ryk/__init__.py
    report = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "AnalysisReport")
    assert "chosen_predictor_name" in {f.name for f in report.body if isinstance(f, ast.FunctionDef)}


def test_results_have_a_readable_repr(tmp_path, terrain_asc):
    r = ryk.encode(terrain_asc, tmp_path / "t.ryk")
    assert repr(r).startswith("EncodeResult(width=300, height=200, output_bytes=")
    assert repr(ryk.verify(tmp_path / "t.ryk")).startswith("VerifyResult(passed=True, message='All ")
    t = ryk.info(tmp_path / "t.ryk").transform
    assert repr(t) == "GeoTransform(origin_x=1000.0, pixel_width=30.0, rotation_x=0.0, origin_y=8000.0, " \
                      "rotation_y=0.0, pixel_height=-30.0)"
    assert t.to_dict()["pixel_width"] == 30.0
