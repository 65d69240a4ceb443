"""Path types every function takes, and the exception classes a caller catches."""
import errno
import os
import pathlib

import pytest

import ryk
from conftest import ryk_bytes


class FsPath:
    """An os.PathLike that is not a pathlib.Path."""

    def __init__(self, path):
        self.path = str(path)

    def __fspath__(self):
        return self.path


PATH_TYPES = {"str": str, "Path": pathlib.Path, "PathLike": FsPath, "bytes": os.fsencode}


@pytest.mark.parametrize("kind", PATH_TYPES)
def test_every_function_takes_any_path_type(tmp_path, terrain_asc, kind):
    p = PATH_TYPES[kind]
    out = tmp_path / "t.ryk"
    ryk.encode(p(terrain_asc), p(out), 0.5)
    assert ryk.info(p(out)).width == 300
    assert ryk.decode(p(out), p(tmp_path / "t.tif"), region=(0, 0, 10, 10)).width == 10
    assert ryk.verify(p(out)).passed and ryk.verify(p(out), p(terrain_asc)).passed
    assert ryk.read(p(out)).shape == ryk.read_quantized(p(out))[0].shape == (200, 300)
    assert ryk.analyze(p(terrain_asc), 0.5).width == 300
    with pytest.raises(TypeError):
        ryk.info(5)


def missing_cases(tmp_path, good):
    missing = tmp_path / "missing"
    return {
        "encode": (lambda: ryk.encode(missing, tmp_path / "o.ryk"), f"Failed to open GDAL dataset: {missing}"),
        "analyze": (lambda: ryk.analyze(missing), f"Failed to open GDAL dataset: {missing}"),
        "info": (lambda: ryk.info(missing), f"Failed to open file for reading: {missing}"),
        "decode": (lambda: ryk.decode(missing, tmp_path / "o.tif"), f"Failed to open file for reading: {missing}"),
        "read": (lambda: ryk.read(missing), f"Failed to open file for reading: {missing}"),
        "read_quantized": (lambda: ryk.read_quantized(missing), f"Failed to open file for reading: {missing}"),
        "verify": (lambda: ryk.verify(missing), f"Failed to open file for reading: {missing}"),
        "verify source": (lambda: ryk.verify(good, missing), f"Failed to open GDAL dataset: {missing}"),
    }


def test_missing_inputs_raise_file_not_found(tmp_path, terrain_asc):
    good = tmp_path / "good.ryk"
    ryk.encode(terrain_asc, good)
    for name, (call, message) in missing_cases(tmp_path, good).items():
        with pytest.raises(FileNotFoundError) as err:
            call()
        e = err.value
        assert isinstance(e, ryk.MissingInputError) and isinstance(e, ryk.RykError), name
        assert isinstance(e, RuntimeError), name  # except RuntimeError keeps working
        assert e.errno == errno.ENOENT, name
        assert str(e).startswith(message), (name, str(e))
    assert not (tmp_path / "o.ryk").exists() and not (tmp_path / "o.tif").exists()


def test_corrupt_files_and_other_failures(tmp_path, terrain_asc):
    good = tmp_path / "good.ryk"
    ryk.encode(terrain_asc, good)
    data = good.read_bytes()
    flipped = bytearray(data)
    flipped[ryk.info(good).index_offset - 5] ^= 0x40
    corrupt = {
        "magic": (b"RYX\0" + data[4:], "Invalid RYK magic signature"),
        "empty": (b"", "Corrupt RYK: failed to read magic"),
        "unfinalized": (ryk_bytes(width=10, height=10, index_offset=0), "Invalid RYK file: No index offset"),
        "truncated": (data[:-3], "Corrupt RYK: index exceeds file size"),
        "payload": (bytes(flipped), "Corrupt RYK: block CRC32 mismatch"),
    }
    for name, (content, message) in corrupt.items():
        path = tmp_path / f"{name}.ryk"
        path.write_bytes(content)
        calls = [lambda: ryk.read(path), lambda: ryk.decode(path, tmp_path / "x.tif"), lambda: ryk.decode_array(content)]
        if name != "payload":
            calls.append(lambda: ryk.info(path))
        for call in calls:
            with pytest.raises(ryk.CorruptFileError) as err:
                call()
            assert str(err.value) == message, name
            assert isinstance(err.value, RuntimeError) and not isinstance(err.value, FileNotFoundError)

    # Not corrupt, not missing: the base class, with GDAL's reason appended.
    text = tmp_path / "notes.txt"
    text.write_text("not a raster\n")
    with pytest.raises(ryk.RykError) as err:
        ryk.encode(text, tmp_path / "t.ryk")
    assert type(err.value) is ryk.RykError
    assert str(err.value).startswith(f"Failed to open GDAL dataset: {text}: ")
    assert "not recognized as a supported file format" in str(err.value)
    with pytest.raises(ryk.RykError) as err:  # a missing output directory is no missing input
        ryk.encode(terrain_asc, tmp_path / "no" / "dir.ryk")
    assert not isinstance(err.value, FileNotFoundError)
    with pytest.raises(ValueError):  # rejected options stay ValueError
        ryk.encode(terrain_asc, tmp_path / "t.ryk", precision=-1)
    assert not issubclass(ryk.RykError, ValueError) and issubclass(ryk.CorruptFileError, ryk.RykError)


def test_wkt_that_is_not_utf8_reads_with_replacement_characters(tmp_path):
    path = tmp_path / "w.ryk"
    path.write_bytes(ryk_bytes(wkt=b'LOCAL_CS["caf\xe9 \xff"]'))
    info = ryk.info(path)
    assert info.wkt_projection == 'LOCAL_CS["caf\ufffd \ufffd"]'
    assert info.to_dict()["wkt_projection"] == info.wkt_projection
    assert "FileInfo(" in repr(info)

