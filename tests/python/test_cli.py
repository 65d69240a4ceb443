"""The ryk command-line program end to end: outputs, JSON, exit codes, errors."""
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import ryk
from conftest import ROOT, write_asc

CLI = Path(os.environ.get("RYK_CLI", ROOT / "build" / "tools" / "cli" / "ryk"))
if not CLI.exists():
    pytest.skip(f"the ryk program is not built at {CLI} (set RYK_CLI)", allow_module_level=True)


def run(*args):
    return subprocess.run([str(CLI), *map(str, args)], capture_output=True, text=True, timeout=300)


def test_encode_info_decode_verify(tmp_path, terrain_asc):
    out = tmp_path / "t.ryk"
    p = run("encode", terrain_asc, out, "--precision", "0.1", "--context", "extended")
    assert p.returncode == 0, p.stderr
    assert "bits per valid pixel" in p.stdout and "max error     0.05" in p.stdout
    assert p.stderr == ""  # no progress bar when stderr is not a terminal

    p = run("info", out, "--json")
    assert p.returncode == 0
    got = json.loads(p.stdout)
    info = ryk.info(str(out))
    for key in ("width", "height", "precision", "pipeline_id", "context_model", "flags", "nodata_value",
                "wkt_projection", "index_offset", "block_count", "total_payload_bytes"):
        assert got[key] == getattr(info, key), key
    assert got["transform"]["pixel_width"] == info.transform.pixel_width
    assert "precision 0.1" in run("info", out).stdout

    p = run("decode", out, tmp_path / "part.tif", "--region", "5,6,7,8", "--json")
    assert p.returncode == 0 and json.loads(p.stdout)["width"] == 7

    p = run("verify", out, terrain_asc)
    assert p.returncode == 0 and p.stdout.startswith("OK: Verification passed: 60000 pixels")
    assert run("verify", out).returncode == 0


def test_analyze_json_matches_module(terrain_asc):
    p = run("analyze", terrain_asc, "--json", "--threads", "1")
    assert p.returncode == 0, p.stderr
    got = json.loads(p.stdout)
    report = ryk.analyze(str(terrain_asc))
    assert got["total_blocks"] == report.total_blocks
    assert got["chosen_predictor_name"] == report.chosen_predictor_name
    assert got["residual_predictor_blocks"] == report.residual_predictor_blocks
    assert [q["id"] for q in got["predictors"]] == [q.id for q in report.predictors]
    assert got["budget"]["total_bpp"] == pytest.approx(report.budget.total_bpp)
    assert "predictor" in run("analyze", terrain_asc).stdout


def test_exit_codes_and_errors(tmp_path, terrain_asc):
    out = tmp_path / "t.ryk"
    assert run("encode", terrain_asc, out).returncode == 0
    data = bytearray(out.read_bytes())
    data[ryk.info(str(out)).index_offset - 5] ^= 0x40
    bad = tmp_path / "bad.ryk"
    bad.write_bytes(bytes(data))

    p = run("verify", bad)
    assert p.returncode == 1 and p.stdout.startswith("FAILED: Block [")
    p = run("decode", bad, tmp_path / "x.tif")
    assert p.returncode == 2 and p.stderr.startswith("ryk: Corrupt RYK: ")
    p = run("encode", terrain_asc, tmp_path / "w.ryk", "--precision", "0.5", "--pipeline", "wavelet")
    assert (p.returncode, p.stderr) == (2, "ryk: wavelet pipeline requires precision >= 1.0\n")
    p = run("info", tmp_path / "missing.ryk")
    assert p.returncode == 2 and p.stderr == f"ryk: Failed to open file for reading: {tmp_path / 'missing.ryk'}\n"
    for args in (["encode", terrain_asc], ["frobnicate"], ["decode", out, tmp_path / "y.tif", "--region", "1,2,3"],
                 ["encode", terrain_asc, out, "--pipeline", "jpeg"], ["decode", out, tmp_path / "y.tif", "-t", "-1"]):
        assert run(*args).returncode == 2, args
    assert run("--version").stdout.strip() == "ryk 0.3.0"
    for sub in ("", "encode", "decode", "info", "verify", "analyze"):
        p = run(*([sub] if sub else []), "--help")
        assert p.returncode == 0 and "Usage" in p.stdout, sub


def write_flt(path: Path, values, nodata=None) -> Path:
    """A Float32 EHdr raster (.flt + .hdr) holding the 2-D array `values`."""
    import numpy as np
    values = np.asarray(values, dtype="<f4")
    values.tofile(path.with_suffix(".flt"))
    header = f"ncols {values.shape[1]}\nnrows {values.shape[0]}\nxllcorner 0\nyllcorner 0\ncellsize 1\n"
    if nodata is not None:
        header += f"NODATA_value {nodata}\n"
    path.with_suffix(".hdr").write_text(header + "byteorder LSBFIRST\n")
    return path.with_suffix(".flt")


def test_nan_and_infinity_become_nodata_and_are_reported(tmp_path):
    import numpy as np
    values = np.full((64, 64), 100.25, dtype=np.float32)
    values[1, 2], values[3, 4], values[5, 6] = np.nan, np.inf, -np.inf
    src = write_flt(tmp_path / "odd", values)
    out = tmp_path / "odd.ryk"
    p = run("encode", src, out, "--precision", "1")
    assert p.returncode == 0, p.stderr
    assert "NaN/infinity  3 samples stored as NoData (NoData value NaN)" in p.stdout
    assert json.loads(run("encode", src, out, "-p", "1", "--json").stdout)["nonfinite_nodata"] == 3
    assert np.isnan(ryk.info(str(out)).nodata_value)
    back = ryk.read(str(out))
    assert np.array_equal(np.isnan(back), ~np.isfinite(values))
    assert np.all(back[np.isfinite(values)] == 100.0)
    v = ryk.verify(str(out), str(src))
    assert v.passed and v.max_error == 0.25, v.message

    values[7, 8] = 3e9
    write_flt(tmp_path / "odd", values)
    out.unlink()
    p = run("encode", src, out, "-p", "1")
    assert p.returncode == 2 and not out.exists()
    assert p.stderr.startswith("ryk: Value 3000000000 at pixel (8, 7) does not fit in a 32-bit integer at precision 1")


def test_float_source_without_precision_gets_a_note(tmp_path, terrain_asc):
    note = "precision 1 keeps whole units only (largest error 0.5)"
    p = run("encode", terrain_asc, tmp_path / "a.ryk")
    assert p.returncode == 0 and note in p.stderr and "ryk analyze" in p.stderr
    assert note not in run("encode", terrain_asc, tmp_path / "b.ryk", "--precision", "1").stderr
    ints = write_asc(tmp_path / "ints.asc", [[x + y for x in range(20)] for y in range(10)])
    assert run("encode", ints, tmp_path / "c.ryk").stderr == ""


def test_verify_reports_a_changed_source(tmp_path):
    import numpy as np
    values = np.arange(64 * 64, dtype=np.float32).reshape(64, 64) / 8
    src = write_flt(tmp_path / "src", values)
    out = tmp_path / "s.ryk"
    assert run("encode", src, out, "-p", "0.5").returncode == 0
    values[10, 20] += 7.0
    write_flt(tmp_path / "src", values)
    p = run("verify", out, src)
    assert p.returncode == 1
    assert "1 of 4096 pixels differ" in p.stdout and "first at pixel (20, 10)" in p.stdout
    assert "largest error 7" in p.stdout


def test_json_is_to_dict_with_names_numbers_and_nodata_spelled_out(tmp_path, terrain_asc):
    out = tmp_path / "t.ryk"
    p = run("encode", terrain_asc, out, "--precision", "0.5", "--context", "simple", "--json")
    got = json.loads(p.stdout)
    assert isinstance(got["output_bytes"], int) and got["output_bytes"] == out.stat().st_size
    assert {c["name"] for c in got["predictor_counts"]} <= {"Gradient", "Left", "JPEG-LS", "Polynomial",
                                                             "GAP (CALIC)", "Least Squares"}
    assert sum(c["blocks"] for c in got["predictor_counts"]) == got["total_blocks"]

    # info: names beside ids, NoData as a number, "nan" or null; the same record as to_dict().
    nan_file, plain_file = tmp_path / "nan.ryk", tmp_path / "plain.ryk"
    holes = np.arange(20.0).reshape(4, 5)
    holes[1, 1] = np.nan
    nan_file.write_bytes(ryk.encode_array(holes, 1.0, pipeline="wavelet", context="extended"))
    plain_file.write_bytes(ryk.encode_array(np.arange(20.0).reshape(4, 5)))
    for path, nodata, pipeline, context in [(out, -9999, "predictor", "simple"), (nan_file, "nan", "wavelet", "extended"),
                                            (plain_file, None, "predictor", "simple")]:
        got = json.loads(run("info", path, "--json").stdout)
        assert (got["nodata_value"], got["pipeline"], got["context"]) == (nodata, pipeline, context), path
        as_dict = ryk.info(path).to_dict()
        assert {k: v for k, v in got.items() if k != "smallest_output_type"} == as_dict
        assert repr(ryk.info(path)).startswith(f"FileInfo(width={got['width']}, height={got['height']}")
    assert json.loads(run("info", plain_file, "--json").stdout)["smallest_output_type"] == "Int16"
    assert "Int16 holds every value exactly (ryk decode --ot Int16)" in run("info", plain_file).stdout
    assert json.loads(run("info", out, "--json").stdout)["smallest_output_type"] == "Float32"

    # decode --json: the DecodeResult record plus the region, the output type and the time.
    p = run("decode", out, tmp_path / "part.tif", "--region", "290,195,20,10", "--json", "--ot", "Float32")
    got = json.loads(p.stdout)
    assert got["region"] == {"x": 290, "y": 195, "width": 20, "height": 10}
    assert got["output_type"] == "Float32" and got["time_ms"] >= 0 and got["blocks_decoded"] > 0
    # analyze: byte estimates are whole numbers.
    got = json.loads(run("analyze", terrain_asc, "--json").stdout)
    assert isinstance(got["estimated_file_bytes"], int)
    assert all(isinstance(e["estimated_file_bytes"], int) for e in got["precision_estimates"])
    assert got == ryk.analyze(terrain_asc).to_dict()


def test_decode_output_type(tmp_path, terrain_asc):
    out = tmp_path / "t.ryk"
    run("encode", terrain_asc, out, "--precision", "0.01")
    p = run("decode", out, tmp_path / "i.tif", "--ot", "Int16")
    assert p.returncode == 2 and p.stderr.startswith("ryk: value ") and "does not fit Int16" in p.stderr
    assert not (tmp_path / "i.tif").exists()
    assert run("decode", out, tmp_path / "f.tif", "--ot", "Float32").returncode == 0
    # Float32 holds these centimetres within half a step, but not exactly: info names the exact type.
    assert json.loads(run("info", out, "--json").stdout)["smallest_output_type"] == "Float64"
    assert run("decode", out, tmp_path / "x.tif", "--ot", "Int8").returncode == 2



def test_info_names_the_type_that_holds_every_stripe(tmp_path):
    # Negative values in the first stripe of 512 rows, 40000 in the third:
    # neither Int16 nor UInt16 holds both, Int32 does.
    import numpy as np
    values = np.full((1100, 20), 7.0, dtype=np.float32)
    values[3, 3], values[1090, 5] = -5.0, 40000.0
    src = write_flt(tmp_path / "stripes", values)
    out = tmp_path / "stripes.ryk"
    assert run("encode", src, out, "-p", "1", "--context", "simple").returncode == 0
    assert json.loads(run("info", out, "--json").stdout)["smallest_output_type"] == "Int32"
    values[1090, 5] = 7.0
    write_flt(tmp_path / "stripes", values)
    assert run("encode", src, out, "-p", "1").returncode == 0
    assert json.loads(run("info", out, "--json").stdout)["smallest_output_type"] == "Int16"


def plot_env(**changes):
    """The environment in which `analyze --plot` draws with this interpreter and this ryk package."""
    env = dict(os.environ)
    package_root = str(Path(ryk.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    env["RYK_PYTHON"] = sys.executable
    env.update(changes)
    return env


def run_with(env, *args):
    return subprocess.run([str(CLI), *map(str, args)], capture_output=True, text=True, timeout=300, env=env)


@pytest.mark.parametrize("name, options, drawn", [
    ("report.png", ["--plot-context", "simple"], lambda page: page.startswith(b"\x89PNG\r\n\x1a\n")),
    ("report.html", ["--json"], lambda page: page.count(b'<img src="data:image/png;base64,') == 4),
])
def test_analyze_plot_writes_the_report(name, options, drawn, tmp_path, terrain_asc):
    pytest.importorskip("matplotlib", reason="drawing needs matplotlib (pip install 'ryk[plot]')")
    out = tmp_path / name
    p = run_with(plot_env(), "analyze", terrain_asc, "--precision", "0.1", "--plot", out, *options)
    assert p.returncode == 0, p.stderr
    assert drawn(out.read_bytes())
    if "--json" in options:  # stdout stays the JSON record alone
        assert json.loads(p.stdout)["source"] == str(terrain_asc)
    else:
        assert f"report        {out} (a real simple encode beside the estimates)" in p.stdout


@pytest.mark.parametrize("case", ["matplotlib hidden", "no such interpreter"])
def test_analyze_plot_without_matplotlib_names_the_extra(case, tmp_path, terrain_asc):
    if case == "matplotlib hidden":
        shadow = tmp_path / "shadow"
        (shadow / "matplotlib").mkdir(parents=True)
        (shadow / "matplotlib" / "__init__.py").write_text("raise ImportError('hidden from this test')\n")
        env = plot_env()
        env["PYTHONPATH"] = os.pathsep.join([str(shadow), env["PYTHONPATH"]])
    else:
        env = plot_env(RYK_PYTHON=str(tmp_path / "no-python"))
    out = tmp_path / "report.png"
    p = run_with(env, "analyze", terrain_asc, "--plot", out)
    assert p.returncode == 2
    assert p.stderr.count("\n") == 1 and p.stderr.startswith("ryk: --plot draws with matplotlib")
    assert "pip install 'ryk[plot]'" in p.stderr
    assert not out.exists()
