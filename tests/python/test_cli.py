"""The ryk command-line program end to end: outputs, JSON, exit codes, errors."""
import json
import os
import subprocess
from pathlib import Path

import pytest

import ryk
from conftest import ROOT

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
    assert run("--version").stdout.strip() == "ryk 0.1.0"
    for sub in ("", "encode", "decode", "info", "verify", "analyze"):
        p = run(*([sub] if sub else []), "--help")
        assert p.returncode == 0 and "Usage" in p.stdout, sub
