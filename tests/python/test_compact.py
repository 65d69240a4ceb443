"""The compact coding model through the module and the ryk program: context="compact"."""
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import ryk
from conftest import ROOT


def test_compact_round_trip_through_the_module(tmp_path, terrain_asc):
    out = tmp_path / "c.ryk"
    r = ryk.encode(str(terrain_asc), str(out), precision=0.01, context="compact", num_threads=2)
    info = ryk.info(str(out))
    assert info.context_model == 2 and info.pipeline_id == 0
    assert r.total_blocks == info.block_count == 1  # one block per 512 x 512 superblock
    v = ryk.verify(str(out), str(terrain_asc))
    assert v.passed and v.mismatched_pixels == 0, v.message

    # Values and mask equal those of a file in the simple model, except
    # under the mask, where each model keeps its own fill.
    simple = tmp_path / "s.ryk"
    ryk.encode(str(terrain_asc), str(simple), precision=0.01)
    values, mask = ryk.read_quantized(str(out))
    expected, expected_mask = ryk.read_quantized(str(simple))
    assert np.array_equal(mask, expected_mask)
    assert np.array_equal(values[mask == 0], expected[expected_mask == 0])
    part = ryk.read(str(out), region=(250, 150, 50, 50))
    assert np.array_equal(part, ryk.read(str(out))[150:200, 250:300], equal_nan=True)


def test_compact_refuses_the_wavelet_pipeline_and_unknown_contexts(tmp_path, terrain_asc):
    with pytest.raises(ValueError, match="predictor pipeline only"):
        ryk.encode(str(terrain_asc), str(tmp_path / "w.ryk"), pipeline="wavelet", context="compact")
    assert not (tmp_path / "w.ryk").exists()
    with pytest.raises(ValueError, match="'simple', 'extended' or 'compact'"):
        ryk.encode(str(terrain_asc), str(tmp_path / "x.ryk"), context="tiny")


def test_a_flipped_header_byte_is_caught(tmp_path, terrain_asc):
    out = tmp_path / "c.ryk"
    ryk.encode(str(terrain_asc), str(out), context="compact")
    data = bytearray(out.read_bytes())
    data[67] ^= 0x01  # a bit of the stored precision (no WKT in this file)
    out.write_bytes(bytes(data))
    with pytest.raises(RuntimeError, match="Corrupt RYK: header checksum mismatch"):
        ryk.info(str(out))


def test_the_tune_trades_size_for_reading_speed(tmp_path):
    """On terrain with holes, tune="small" writes the smallest file, "fast" only
    static-codes blocks (format 23, with the NoData mask where there is NoData),
    and every file reads back the same values and mask."""
    y, x = np.mgrid[0:700, 0:900]
    dem = (300 + 40 * np.sin(x * 0.02) * np.cos(y * 0.017) + 0.05 * x).astype(np.float32)
    dem[(x - 300) ** 2 + (y - 200) ** 2 < 120 ** 2] = -9999
    files = {tune: ryk.encode_array(dem, 0.01, nodata=-9999, context="compact", tune=tune)
             for tune in ("small", "balanced", "fast")}
    assert files["balanced"] == ryk.encode_array(dem, 0.01, nodata=-9999, context="compact")
    assert len(files["small"]) <= len(files["balanced"]) <= len(files["fast"])
    reference = None
    for tune, data in files.items():
        path = tmp_path / f"{tune}.ryk"
        path.write_bytes(data)
        back = ryk.read_quantized(str(path))
        if reference is None:
            reference = back
        assert np.array_equal(back[1], reference[1]), tune
        assert np.array_equal(back[0][back[1] == 0], reference[0][reference[1] == 0]), tune
        if tune == "fast":
            # The hole lies in the first superblock only; the gentle slope's
            # predictions fall between whole numbers: the fraction contexts pay.
            assert [b.coding for b in ryk.blocks(str(path))] == (
                ["static, taps, NoData mask, fraction contexts"] + ["static, taps, fraction contexts"] * 3)
    with pytest.raises(ValueError, match='tune must be "balanced", "small" or "fast", not "quick"'):
        ryk.encode_array(dem, 0.01, nodata=-9999, context="compact", tune="quick")
    with pytest.raises(ValueError, match='apply to context "compact" only'):
        ryk.encode(str(tmp_path / "small.ryk"), str(tmp_path / "x.ryk"), tune="fast")


CLI = Path(os.environ.get("RYK_CLI", ROOT / "build" / "tools" / "cli" / "ryk"))


@pytest.mark.skipif(not CLI.exists(), reason=f"the ryk program is not built at {CLI} (set RYK_CLI)")
def test_cli_context_compact(tmp_path, terrain_asc):
    out = tmp_path / "c.ryk"
    p = subprocess.run([str(CLI), "encode", str(terrain_asc), str(out), "--context", "compact"],
                       capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    p = subprocess.run([str(CLI), "info", str(out)], capture_output=True, text=True, timeout=300)
    assert "compact context, one block per superblock" in p.stdout
    # The quadtree flag is stored, but a compact file has no blocks smaller than a superblock.
    p = subprocess.run([str(CLI), "encode", str(terrain_asc), str(out), "--no-quadtree"], capture_output=True,
                       text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    p = subprocess.run([str(CLI), "info", str(out)], capture_output=True, text=True, timeout=300)
    assert "compact context, one block per superblock" in p.stdout
    p = subprocess.run([str(CLI), "encode", str(terrain_asc), str(out), "--context", "compact", "--pipeline",
                        "wavelet"], capture_output=True, text=True, timeout=300)
    assert p.returncode == 2 and "predictor pipeline only" in p.stderr
    p = subprocess.run([str(CLI), "encode", str(terrain_asc), str(out), "--tune", "quick"], capture_output=True,
                       text=True, timeout=300)
    assert p.returncode != 0 and "--tune: quick not in {balanced,small,fast}" in p.stderr, p.stderr

    # Without --context: compact with the predictor pipeline, simple with the wavelet pipeline.
    for extra, model in (([], 2), (["--pipeline", "wavelet"], 0)):
        p = subprocess.run([str(CLI), "encode", str(terrain_asc), str(out), *extra], capture_output=True, text=True,
                           timeout=300)
        assert p.returncode == 0, p.stderr
        assert ryk.info(str(out)).context_model == model
