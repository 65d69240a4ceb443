"""encode, decode, verify and analyze through the module: arguments, results, errors, threads."""
import struct
import threading

import pytest

import ryk
from conftest import dem, ryk_bytes


def test_round_trip_and_positional_order(tmp_path, terrain_asc):
    out = tmp_path / "t.ryk"
    r = ryk.encode(str(terrain_asc), str(out), 1.0, "wavelet", "extended")
    info = ryk.info(str(out))
    assert (info.pipeline_id, info.context_model) == (1, 1)
    assert (r.width, r.height) == (300, 200) and r.output_bytes == out.stat().st_size
    assert r.predictor_counts == {}
    assert r.total_blocks == info.block_count
    assert r.time_total_ms >= r.time_load_ms >= 0

    r = ryk.encode(str(terrain_asc), str(out), precision=0.01, disable_quadtree=True, num_threads=2)
    assert sum(r.predictor_counts.values()) == r.total_blocks
    assert all(0 <= k <= 5 for k in r.predictor_counts)
    info = ryk.info(str(out))
    assert info.flags == 0x2 | 0x8 and info.nodata_value == -9999.0 and info.precision == 0.01
    assert ryk.verify(str(out)).passed
    v = ryk.verify(str(out), str(terrain_asc))
    assert v.passed and v.pixels_checked == 60000 and v.mismatched_pixels == 0, v.message

    # The decoded GeoTIFF quantizes back to the same grid.
    tif = tmp_path / "t.tif"
    d = ryk.decode(str(out), str(tif))
    assert (d.width, d.height, d.blocks_decoded) == (300, 200, r.total_blocks)
    again = tmp_path / "again.ryk"
    ryk.encode(str(tif), str(again), 0.01)
    assert ryk.verify(str(again), str(terrain_asc)).passed

    # A region: accepted as any sequence of four; the origin moves with it.
    part = tmp_path / "part.tif"
    d = ryk.decode(str(out), str(part), region=[10, 20, 5, 5])
    assert (d.width, d.height) == (5, 5)
    ryk.encode(str(part), str(again))
    t = ryk.info(str(again)).transform
    assert (t.origin_x, t.origin_y) == (1000.0 + 10 * 30.0, 2000.0 + 200 * 30.0 - 20 * 30.0)


@pytest.mark.parametrize("kwargs, message", [
    (dict(context="Simple"), "context must be 'simple', 'extended' or 'compact'"),
    (dict(pipeline="jpeg", context="x"), "pipeline must be 'predictor' or 'wavelet'"),
    (dict(precision=0), "precision must be > 0"),
    (dict(precision=float("nan")), "precision must be > 0"),
    (dict(precision=0.5, pipeline="wavelet"), "wavelet pipeline requires precision >= 1.0"),
])
def test_encode_rejects_options(tmp_path, terrain_asc, kwargs, message):
    out = tmp_path / "never.ryk"
    with pytest.raises(ValueError) as err:
        ryk.encode(str(terrain_asc), str(out), **kwargs)
    assert str(err.value) == message
    assert not out.exists()


def test_argument_conversion(tmp_path, terrain_asc):
    out = tmp_path / "t.ryk"
    ryk.encode(str(terrain_asc), str(out), precision=2)  # an int converts to float
    for bad in (dict(num_threads=-1), dict(disable_quadtree=1), dict(precision="1")):
        with pytest.raises(TypeError):
            ryk.encode(str(terrain_asc), str(out), **bad)
    with pytest.raises(TypeError):
        ryk.decode(str(out), str(tmp_path / "x.tif"), region=(-1, 0, 5, 5))
    with pytest.raises(TypeError):
        ryk.decode(str(out), str(tmp_path / "x.tif"), region=(0, 0, 5))
    with pytest.raises(ValueError, match=r"^region must specify both width and height \(or neither for the full grid\)$"):
        ryk.decode(str(out), str(tmp_path / "x.tif"), region=(0, 0, 100, 0))
    with pytest.raises(TypeError):
        ryk.verify(str(out), 5)
    assert ryk.verify(str(out)).message == ryk.verify(str(out), None).message
    with pytest.raises(TypeError):
        ryk.analyze(str(terrain_asc), num_threads=-1)


def test_corrupt_files_raise_runtime_error(tmp_path, terrain_asc):
    out = tmp_path / "t.ryk"
    ryk.encode(str(terrain_asc), str(out))
    data = bytearray(out.read_bytes())
    info = ryk.info(str(out))
    data[info.index_offset - 10] ^= 0xFF  # inside the last block
    out.write_bytes(bytes(data))
    with pytest.raises(RuntimeError, match="^Corrupt RYK: "):
        ryk.decode(str(out), str(tmp_path / "x.tif"))
    assert not (tmp_path / "x.tif").exists()
    v = ryk.verify(str(out))
    assert not v.passed and v.message.endswith("] corrupt - Corrupt RYK: block CRC32 mismatch")
    assert v.blocks_checked == info.block_count

    header_only = tmp_path / "h.ryk"
    header_only.write_bytes(ryk_bytes(width=10, height=10, index_offset=0))
    with pytest.raises(RuntimeError, match="^Invalid RYK file: No index offset$"):
        ryk.decode(str(header_only), str(tmp_path / "y.tif"))
    with pytest.raises(RuntimeError, match="^Failed to open GDAL dataset: "):
        ryk.encode(str(tmp_path / "missing.tif"), str(tmp_path / "z.ryk"))
    assert not (tmp_path / "z.ryk").exists()
    nowhere = tmp_path / "no" / "such" / "dir.ryk"
    with pytest.raises(RuntimeError) as err:
        ryk.encode(str(terrain_asc), str(nowhere))
    assert str(err.value) == f"Failed to open file for writing: {nowhere}"
    with pytest.raises(RuntimeError, match="^Failed to write file: /dev/full$"):
        ryk.encode(str(terrain_asc), "/dev/full")


def test_analysis_report(terrain_asc):
    a = ryk.analyze(str(terrain_asc), 0.01, True, 2)
    assert (a.width, a.height, a.sample_count) == (300, 200, 60000)
    assert a.nodata_pixels == 60000 - a.raw.valid_pixels > 0
    assert len(a.residual_predictor_blocks) == 7
    assert a.total_blocks == a.leaves_512 + a.leaves_256 + a.leaves_128 + a.leaves_64
    assert a.estimated_file_bytes >= 256 + 36 * a.total_blocks
    bpps = [p.selection_bpp for p in a.predictors]
    assert bpps == sorted(bpps)
    assert a.chosen_predictor_name == next(p.name for p in a.predictors if p.id == a.chosen_predictor_id)
    assert [e.precision for e in a.precision_estimates] == [0.01, 0.1, 1.0]
    assert a.wavelet_evaluated
    first, second = a.predictors, a.predictors
    assert first is not second and [p.id for p in first] == [p.id for p in second]
    assert isinstance(a.raw, ryk.RawElevationStats) and isinstance(a.budget, ryk.EntropyBudget)
    with pytest.raises(ValueError, match="^precision must be > 0$"):
        ryk.analyze(str(terrain_asc), -1.0)


def test_module_classes():
    expected = {
        "EncodeResult": ("Result of a successful encode.",
                         ["width", "height", "total_blocks", "predictor_counts", "output_bytes", "time_load_ms",
                          "time_quadtree_ms", "time_entropy_ms", "time_io_ms", "time_total_ms", "nonfinite_nodata"]),
        "DecodeResult": ("Result of a successful decode.", ["blocks_decoded", "width", "height"]),
        "VerifyResult": ("Outcome of verify().",
                         ["passed", "message", "blocks_checked", "pixels_checked", "mismatched_pixels",
                          "max_error"]),
        "DigitPlaneEntropy": (None, ["place", "bpp"]),
        "PrecisionEstimate": ("Estimated coding cost at a coarser precision.",
                              ["precision", "bpp", "estimated_file_bytes"]),
        "PredictorPerformance": ("Per-predictor analysis result.",
                                 ["id", "name", "selection_bpp", "shannon_bpp", "usage_blocks", "avg_abs_residual"]),
        "EntropyBudget": ("Estimated bit budget breakdown (mirrors the encoder cost model).",
                          ["magnitude_class_bpp", "zero_run_bpp", "remainder_bpp", "params_bpp", "overhead_bpp",
                           "total_bpp"]),
        "RawElevationStats": ("Statistics of the original (unquantized) raster; NoData excluded.",
                              ["min_val", "max_val", "mean", "stddev", "valid_pixels", "nonfinite_nodata",
                               "exact_precision"]),
        "QuantizedStats": ("Statistics of the quantized grid the encoder compresses.",
                           ["min_val", "max_val", "mean", "stddev"]),
        "BlockSummary": ("One block of a .ryk file: where it lies, its bytes, its coding.",
                         ["x", "y", "width", "height", "offset", "size", "coding"]),
        "AnalysisReport": ("Full decision report from analyze().",
                           ["source", "plot", "width", "height", "sample_count", "nodata_pixels", "precision", "raw", "quantized",
                            "corr_h", "corr_v", "corr_d", "digit_planes", "precision_estimates", "predictors",
                            "chosen_predictor_id", "chosen_predictor_name", "chosen_usage_pct",
                            "second_order_usage_pct", "residual_predictor_blocks", "residual_pool_savings_bits",
                            "second_order_savings_bpp", "leaves_512", "leaves_256", "leaves_128", "leaves_64",
                            "total_blocks", "budget", "estimated_file_bytes", "estimated_compression_ratio",
                            "wavelet_evaluated", "predictor_estimate_bpp", "wavelet_estimate_bpp",
                            "wavelet_recommended", "compact_bpp", "compact_recommended"]),
    }
    for name, (doc, attrs) in expected.items():
        cls = getattr(ryk, name)
        if doc:
            assert cls.__doc__ == doc, name
        assert [a for a in vars(cls) if not a.startswith("_") and a != "to_dict"] == attrs, name
        with pytest.raises(TypeError):
            cls()
    assert ryk.DigitPlaneEntropy.__doc__.startswith("Shannon entropy of one decimal digit plane")
    assert ryk.AnalysisReport.residual_predictor_blocks.__doc__.startswith("Blocks won by each residual predictor")
    assert ryk.EncodeResult.predictor_counts.__doc__.startswith("Dict of frozen PredictorId -> block count")
    docs = {"encode": '"small" (the smallest blocks), "fast" (static codes everywhere).',
            "verify": "Checksum-only verification (no tif), or decode-vs-source comparison.",
            "analyze": "Run the encoder's selection pipeline on a raster and return the decision report."}
    for fn, doc in docs.items():
        assert getattr(ryk, fn).__doc__.rstrip().endswith(doc)
    assert ryk.encode.__doc__.startswith(
        "encode(input: str | os.PathLike[str], output: str | os.PathLike[str], precision: float = 1.0, "
        "pipeline: str = 'predictor', context: str = 'simple', disable_quadtree: bool = False, num_threads: int = 0, "
        "*, overviews: bool = False, overview_precision: float | None = None, tune: str = 'balanced')")


def test_result_attributes_are_read_only(tmp_path, terrain_asc):
    r = ryk.encode(str(terrain_asc), str(tmp_path / "t.ryk"))
    with pytest.raises(AttributeError):
        r.width = 5
    counts = r.predictor_counts
    counts.clear()
    assert r.predictor_counts  # a fresh dict on every access


def test_threads_call_concurrently(tmp_path):
    """Several Python threads encode and decode different files at once; the
    interpreter keeps running while the library works (the GIL is released)."""
    src = dem("srtm3_alps_n47e009.tif")
    results, errors = {}, []

    def job(i):
        try:
            out = tmp_path / f"{i}.ryk"
            ryk.encode(str(src), str(out), num_threads=1)
            results[i] = ryk.decode(str(out), str(tmp_path / f"{i}.tif"), num_threads=1).width
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=job, args=(i,)) for i in range(3)]
    ticks = 0
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        ticks += 1  # only possible while the workers are inside the library
    for t in threads:
        t.join()
    assert not errors and results == {0: 1201, 1: 1201, 2: 1201}
    assert ticks > 0
    assert len({(tmp_path / f"{i}.ryk").read_bytes() for i in range(3)}) == 1
