"""ryk against the peer codecs on real terrain: size at a guaranteed precision,
decode speed, encode speed and peak memory.

    python bench/compare.py [--quick] [--runs N] [--only SUBSTRING] [--no-mosaic]

Every DEM of the data directory ($RYK_DEM_DIR, or ../shared/data/dem beside
the repository) at precision 1 (and 0.1, 0.01 for floating-point DEMs), plus a
5200 x 5200 mosaic of the Alps DEM with mirrored tiles (written once into
bench/out/). Writes bench/out/compare.md, compare.csv and compare.png; a run
over every file (no --only) also writes the results table of the default
model, bench/RESULTS.md, and the same table into README.md between its
"results" markers.

Figures: bits per valid pixel (file bytes x 8 / valid pixels); MP/s over all
pixels of the grid; medians of --runs runs (3, or 1 with --quick), after one
untimed call on grids under 4 MP (where fixed costs would dominate). ryk runs in
child processes (bench/ryk_child.py) whose own peak resident memory is read
with os.wait4; peers run in this process, on one thread.
"""

from __future__ import annotations

import argparse
import atexit
import csv
import json
import os
import platform
import statistics
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))


def _snapshot_module() -> Path | None:
    """Copies the built package out of build/python, so that a rebuild while
    the benchmark runs (the build tree is shared) cannot change it under our
    feet. The parent and every child load the copy."""
    built = ROOT / "build" / "python" / "ryk"
    if not any(built.glob("_ryk*.so")):
        return None
    directory = Path(tempfile.mkdtemp(prefix="ryk-bench-"))
    atexit.register(shutil.rmtree, directory, True)
    shutil.copytree(built, directory / "ryk")
    return directory


MODULE_DIR = _snapshot_module()
if MODULE_DIR is not None:
    sys.path.insert(0, str(MODULE_DIR))

import imagecodecs  # noqa: E402
import ryk  # noqa: E402

from gdal_ctypes import Gdal  # noqa: E402
from peers import Peer, PeerInput, make_peers, peer_input  # noqa: E402

MOSAIC_SIZE = 5200
MOSAIC_SOURCE = "srtm3_alps_n47e009.tif"
REGION = (2400, 2400, 256, 256)  # straddles four 512 x 512 superblocks of the mosaic


def region_for(width: int, height: int) -> tuple[int, int, int, int]:
    """REGION where the grid holds it, else a region of the same size (or the
    whole grid) at the grid's centre: never a region past the grid's edge."""
    x, y, w, h = REGION
    if x + w <= width and y + h <= height:
        return REGION
    w, h = min(w, width), min(h, height)
    return (width - w) // 2, (height - h) // 2, w, h
REGION_REPEATS = 10  # region decodes are short: this many per run
WARMUP_BELOW_PX = 4_000_000  # grids smaller than this get one untimed call first (fixed costs)
RYK_MODES = [  # (label, pipeline, context)
    ("ryk", "predictor", "simple"),
    ("ryk extended", "predictor", "extended"),
    ("ryk wavelet", "wavelet", "simple"),
    ("ryk wavelet extended", "wavelet", "extended"),
    ("ryk compact", "predictor", "compact"),
]
REFERENCE_PEER = "JPEG-LS"


@dataclass
class Row:
    file: str
    precision: float
    codec: str
    width: int
    height: int
    valid_px: int
    bytes: int | None = None
    enc_ms: dict[int, float] = field(default_factory=dict)  # threads -> median ms
    dec_ms: dict[int, float] = field(default_factory=dict)
    enc_peak_mib: float | None = None
    dec_peak_mib: float | None = None
    region_ms: float | None = None
    check: str = "ok"

    @property
    def is_ryk(self) -> bool:
        return self.codec.startswith("ryk")

    @property
    def mp(self) -> float:
        return self.width * self.height / 1e6

    @property
    def bpp(self) -> float | None:
        return None if self.bytes is None or self.valid_px == 0 else self.bytes * 8 / self.valid_px

    def enc_mps(self, threads: int) -> float | None:
        ms = self.enc_ms.get(threads)
        return self.mp / (ms / 1e3) if ms else None

    def dec_mps(self, threads: int) -> float | None:
        ms = self.dec_ms.get(threads)
        return self.mp / (ms / 1e3) if ms else None


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- data


def dem_dir() -> Path:
    env = os.environ.get("RYK_DEM_DIR")
    return Path(env) if env else (ROOT.parent / "shared" / "data" / "dem").resolve()


def build_mosaic(gdal: Gdal, source: Path, out_dir: Path) -> Path:
    """A MOSAIC_SIZE square of the source DEM, every other tile mirrored so that
    the terrain stays continuous across tile edges. Written once, then reused."""
    path = out_dir / f"mosaic_alps_{MOSAIC_SIZE}.tif"
    if path.exists() and _complete(gdal, path):
        return path
    log(f"writing {path.name} ({MOSAIC_SIZE} x {MOSAIC_SIZE}) from {source.name}")
    src = gdal.read(str(source))

    def mirrored(n: int) -> np.ndarray:
        i = np.arange(MOSAIC_SIZE)
        tile, offset = np.divmod(i, n)
        return np.where(tile % 2 == 0, offset, n - 1 - offset)

    h, w = src.data.shape
    mosaic = src.data[np.ix_(mirrored(h), mirrored(w))]
    tmp = path.with_suffix(".tmp.tif")
    gdal.write(str(tmp), mosaic, ["COMPRESS=DEFLATE", "PREDICTOR=2", "TILED=YES", "BIGTIFF=IF_SAFER"],
               nodata=src.nodata, geotransform=src.geotransform, projection=src.projection)
    tmp.replace(path)
    return path


def _complete(gdal: Gdal, path: Path) -> bool:
    """The cached mosaic opens and reaches its last pixel (it is renamed into place only once written)."""
    try:
        gdal.read(str(path), (MOSAIC_SIZE - 1, MOSAIC_SIZE - 1, 1, 1))
        return True
    except RuntimeError:
        return False


def valid_mask(data: np.ndarray, nodata: float | None) -> np.ndarray:
    if nodata is None:
        return np.ones(data.shape, bool)
    if np.isnan(nodata):
        return ~np.isnan(data)
    return data != nodata


def quantize(data: np.ndarray, precision: float, valid: np.ndarray) -> np.ndarray:
    """round(v x (1 / precision)), ties away from zero, clamped to int32; NoData and
    non-finite samples 0: the grid ryk codes (before its NoData fill)."""
    x = data.astype(np.float64) * (1.0 / precision)
    whole = np.trunc(x)
    q = whole + np.sign(x) * (np.abs(x - whole) >= 0.5)
    q[~np.isfinite(q)] = 0
    q = np.clip(q, -2147483648.0, 2147483647.0).astype(np.int64)
    q[~valid] = 0
    return q


# ---------------------------------------------------------------- measuring


def run_child(args: list[str]) -> tuple[dict, float]:
    """Runs ryk_child.py; returns its JSON answer and its peak RSS in MiB."""
    env = dict(os.environ)
    paths = [str(MODULE_DIR)] if MODULE_DIR is not None else []
    env["PYTHONPATH"] = os.pathsep.join(p for p in (*paths, env.get("PYTHONPATH", "")) if p)
    proc = subprocess.run([sys.executable, str(BENCH / "ryk_child.py"), "isolate", *args], capture_output=True,
                          env=env)
    if proc.returncode != 0:
        raise RuntimeError(f"ryk_child {' '.join(args)} failed: {proc.stderr.decode().strip()}")
    answer = json.loads(proc.stdout)
    return answer, answer["peak_kib"] / 1024.0


def timed(fn, runs: int, warmup: int) -> tuple[float, object]:
    """Median wall time of fn() in ms over runs calls after warmup untimed ones, and the last result."""
    times, result = [], None
    for i in range(warmup + runs):
        result = None
        start = time.perf_counter()
        result = fn()
        if i >= warmup:
            times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times), result


def warmup_for(row: Row) -> int:
    return 1 if row.width * row.height < WARMUP_BELOW_PX else 0


def measure_ryk(row: Row, source: Path, work: Path, pipeline: str, context: str, runs: int,
                expected: np.ndarray, valid: np.ndarray, region: bool) -> None:
    out = work / "bench.ryk"
    spec = f"{warmup_for(row)}+{runs}"
    for threads in (1, 2):
        answer, peak = run_child(["encode", str(source), str(out), repr(row.precision), pipeline, context,
                                  str(threads), spec])
        row.enc_ms[threads] = statistics.median(answer["times_ms"])
        row.bytes = answer["bytes"]
        row.enc_peak_mib = max(row.enc_peak_mib or 0.0, peak)
    values, mask = ryk.read_quantized(str(out), None, 0)
    bad = np.count_nonzero(values[valid] != expected[valid]) + np.count_nonzero((mask != 0) != ~valid)
    row.check = "ok" if bad == 0 else f"{bad} pixels differ"
    del values, mask
    for threads in (1, 2):
        answer, peak = run_child(["decode", str(out), str(threads), spec])
        row.dec_ms[threads] = statistics.median(answer["times_ms"])
        row.dec_peak_mib = max(row.dec_peak_mib or 0.0, peak)
    if region:
        answer, _ = run_child(["decode", str(out), "1", f"1+{runs * REGION_REPEATS}", *map(str, region_for(row.width, row.height))])
        row.region_ms = statistics.median(answer["times_ms"])
    out.unlink(missing_ok=True)


def measure_peer(row: Row, peer: Peer, data: PeerInput, runs: int, region: bool) -> None:
    why = peer.unsupported(data)
    if why:
        row.check = f"n/a: {why}"
        return
    handles = []
    try:
        def encode():
            handles.append(peer.encode(data))
            return handles[-1]

        warmup = warmup_for(row)
        row.enc_ms[1], handle = timed(encode, runs, warmup)
        row.bytes = peer.size(handle)
        row.dec_ms[1], decoded = timed(lambda: peer.decode(handle), runs, warmup)
        problem = peer.check(data, decoded)
        row.check = "ok" if problem is None else problem
        del decoded
        if region and peer.region_decode:
            row.region_ms, _ = timed(lambda: peer.decode_region(handle, region_for(row.width, row.height)), runs * REGION_REPEATS, 1)
    finally:
        for h in handles:
            peer.release(h)


# ---------------------------------------------------------------- report


def fmt(value: float | None, digits: int = 2) -> str:
    return "–" if value is None else f"{value:.{digits}f}"


def ratio(a: float | None, b: float | None) -> float | None:
    return None if a is None or b is None or b == 0 else a / b


def group_rows(rows: list[Row]) -> dict[tuple[str, float], list[Row]]:
    groups: dict[tuple[str, float], list[Row]] = {}
    for r in rows:
        groups.setdefault((r.file, r.precision), []).append(r)
    return groups


def best(rows: list[Row], want_ryk: bool) -> Row | None:
    candidates = [r for r in rows if r.is_ryk == want_ryk and r.bytes is not None and r.check == "ok"]
    return min(candidates, key=lambda r: r.bytes) if candidates else None


def summary_figures(group: list[Row]) -> dict:
    ryk_best, peer_best = best(group, True), best(group, False)
    reference = next((r for r in group if r.codec == REFERENCE_PEER and r.bytes is not None), None)
    return {
        "ryk_best": ryk_best,
        "peer_best": peer_best,
        "reference": reference,
        "size_ratio": ratio(ryk_best.bytes, peer_best.bytes) if ryk_best and peer_best else None,
        # Speeds are those of the smallest ryk mode: what a user choosing ryk for size gets.
        "dec_ratio": ratio(ryk_best.dec_mps(1), reference.dec_mps(1)) if ryk_best and reference else None,
        "enc_ratio": ratio(ryk_best.enc_mps(1), reference.enc_mps(1)) if ryk_best and reference else None,
    }


def geomean(values: list[float]) -> float | None:
    values = [v for v in values if v]
    return float(np.exp(np.mean(np.log(values)))) if values else None


def markdown(rows: list[Row], meta: dict) -> str:
    groups = group_rows(rows)
    lines = [
        "# ryk against peer codecs",
        "",
        f"{meta['when']} · {meta['machine']} · median of {meta['runs']} run(s) · ryk {meta['ryk']} · "
        f"GDAL {meta['gdal']} · imagecodecs {meta['imagecodecs']}",
        "",
        "bpp = bits per valid pixel (whole file); MP/s over all pixels; ryk with 1 and 2 threads, peers on one "
        "thread. ryk times are codec time (encode without reading the source raster, decode = read_quantized); "
        "GeoTIFF peers are timed in memory (/vsimem/); grids under 4 MP get one untimed call first. "
        "\"ryk\" is the predictor pipeline with the simple "
        f"context. Peak RSS of a Python process that only imports ryk and NumPy: {fmt(meta['baseline_mib'], 0)} MiB.",
        "",
        "## Summary",
        "",
        "| file | precision | MP | best ryk | bpp | best peer | bpp | ryk / best peer size | "
        f"best ryk dec MP/s (1t / 2t) | {REFERENCE_PEER} dec MP/s | best ryk / {REFERENCE_PEER} dec | "
        f"best ryk enc MP/s (1t / 2t) | {REFERENCE_PEER} enc MP/s | best ryk / {REFERENCE_PEER} enc |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    size_ratios, dec_ratios, enc_ratios = [], [], []
    for (name, precision), group in groups.items():
        s = summary_figures(group)
        rb, pb, ref = s["ryk_best"], s["peer_best"], s["reference"]
        d = rb
        size_ratios.append(s["size_ratio"])
        dec_ratios.append(s["dec_ratio"])
        enc_ratios.append(s["enc_ratio"])
        lines.append(
            f"| {name} | {precision:g} | {group[0].mp:.2f} | {rb.codec if rb else '–'} | {fmt(rb.bpp if rb else None, 3)} "
            f"| {pb.codec if pb else '–'} | {fmt(pb.bpp if pb else None, 3)} | {fmt(s['size_ratio'], 3)} "
            f"| {fmt(d.dec_mps(1) if d else None)} / {fmt(d.dec_mps(2) if d else None)} "
            f"| {fmt(ref.dec_mps(1) if ref else None)} | {fmt(s['dec_ratio'])} "
            f"| {fmt(d.enc_mps(1) if d else None)} / {fmt(d.enc_mps(2) if d else None)} "
            f"| {fmt(ref.enc_mps(1) if ref else None)} | {fmt(s['enc_ratio'])} |")
    lines += [
        "",
        f"Geometric means: best ryk / best peer size {fmt(geomean(size_ratios), 3)}, "
        f"best ryk / {REFERENCE_PEER} decode speed {fmt(geomean(dec_ratios))}, "
        f"best ryk / {REFERENCE_PEER} encode speed {fmt(geomean(enc_ratios))} "
        f"(over the rows where both exist).",
        "",
    ]
    region_rows = [r for r in rows if r.region_ms is not None]
    if region_rows:
        x, y, w, h = REGION
        lines += [
            f"## Region decode ({w} x {h} at {x}, {y}, mosaic, one thread)",
            "",
            "| file | codec | ms |",
            "|---|---|---|",
            *[f"| {r.file} | {r.codec} | {fmt(r.region_ms, 3)} |" for r in region_rows],
            "",
        ]
    lines += ["## Every codec", ""]
    for (name, precision), group in groups.items():
        pb = best(group, False)
        lines += [
            f"### {name}, precision {precision:g} ({group[0].width} x {group[0].height}, "
            f"{group[0].valid_px} valid px)",
            "",
            "| codec | bytes | bpp | size / best peer | enc MP/s 1t | enc MP/s 2t | dec MP/s 1t | dec MP/s 2t | "
            "enc peak MiB | dec peak MiB | round trip |",
            "|---|---|---|---|---|---|---|---|---|---|---|",
        ]
        for r in group:
            lines.append(
                f"| {r.codec} | {r.bytes if r.bytes is not None else '–'} | {fmt(r.bpp, 3)} "
                f"| {fmt(ratio(r.bytes, pb.bytes) if pb and r.bytes else None, 3)} "
                f"| {fmt(r.enc_mps(1))} | {fmt(r.enc_mps(2))} | {fmt(r.dec_mps(1))} | {fmt(r.dec_mps(2))} "
                f"| {fmt(r.enc_peak_mib, 0)} | {fmt(r.dec_peak_mib, 0)} | {r.check} |")
        lines.append("")
    return "\n".join(lines)


DEFAULT_MODE = "ryk compact"  # what `ryk encode`, the GDAL driver, the Dask batch and Zarr write
README_BEGIN = "<!-- results: written by tools/bench.sh -->"
README_END = "<!-- end of results -->"


def results_table(rows: list[Row], meta: dict) -> str:
    """The default model against the smallest and the fastest-decoding peer of each row, in one table."""
    runs = "one run" if meta["runs"] == 1 else f"median of {meta['runs']} runs"
    lines = [
        f"Measured {meta['date']} with ryk {meta['ryk']} (commit {meta['commit']}) on {meta['machine']}; {runs}, "
        "one thread. Size in bits per valid pixel (whole file); speed in megapixels per second "
        f"(ryk: `read_quantized`; peers decode the same quantized integers). Written by `tools/bench.sh`.",
        "",
        f"| DEM | precision | ryk bits/px | smallest peer | its bits/px | ryk / smallest | ryk decode MP/s "
        f"| {REFERENCE_PEER} decode MP/s | ryk encode MP/s |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    size_ratios = []
    for (name, precision), group in group_rows(rows).items():
        ours = next((r for r in group if r.codec == DEFAULT_MODE and r.bytes is not None), None)
        peer = best(group, False)
        reference = next((r for r in group if r.codec == REFERENCE_PEER and r.bytes is not None), None)
        if ours is None:
            continue
        size = ratio(ours.bytes, peer.bytes) if peer else None
        size_ratios.append(size)
        lines.append(
            f"| {Path(name).stem} | {precision:g} | {fmt(ours.bpp, 3)} | {peer.codec if peer else '–'} "
            f"| {fmt(peer.bpp if peer else None, 3)} | {fmt(size, 3)} | {fmt(ours.dec_mps(1), 1)} "
            f"| {fmt(reference.dec_mps(1) if reference else None, 1)} | {fmt(ours.enc_mps(1), 1)} |")
    lines += ["", f"Geometric mean of ryk / smallest peer: {fmt(geomean(size_ratios), 3)}. "
              "Peers: GeoTIFF DEFLATE and ZSTD (predictor 2) and LERC through GDAL; lossless JPEG XL (effort 7), "
              "JPEG-LS and JPEG 2000 on the quantized grid."]
    return "\n".join(lines)


def write_results(rows: list[Row], meta: dict, results: Path, readme: Path) -> None:
    table = results_table(rows, meta)
    results.write_text("# Results\n\nThe default `.ryk` model (compact) against the peer codecs on the DEMs of "
                       "the data directory and a mosaic of the Alps tile. The full report of the same run, every "
                       "codec and mode with memory and two-thread figures, is `bench/out/compare.md`.\n\n"
                       + table + "\n")
    text = readme.read_text()
    if README_BEGIN in text and README_END in text:
        head, rest = text.split(README_BEGIN, 1)
        tail = rest.split(README_END, 1)[1]
        readme.write_text(f"{head}{README_BEGIN}\n{table}\n{README_END}{tail}")


def commit() -> str:
    try:
        return subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def write_csv(rows: list[Row], path: Path) -> None:
    with path.open("w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["file", "precision", "codec", "width", "height", "valid_px", "bytes", "bpp",
                    "enc_mps_1t", "enc_mps_2t", "dec_mps_1t", "dec_mps_2t", "enc_peak_mib", "dec_peak_mib",
                    "region_decode_ms", "round_trip"])
        for r in rows:
            w.writerow([r.file, r.precision, r.codec, r.width, r.height, r.valid_px, r.bytes,
                        *(None if v is None else round(v, 4) for v in (
                            r.bpp, r.enc_mps(1), r.enc_mps(2), r.dec_mps(1), r.dec_mps(2),
                            r.enc_peak_mib, r.dec_peak_mib, r.region_ms)),
                        r.check])


def rows_from_csv(path: Path) -> list[Row]:
    """The rows of a written compare.csv, enough to draw the plot again."""
    def num(text: str) -> float | None:
        return float(text) if text not in ("", "None") else None

    rows = []
    with path.open(newline="") as f:
        for rec in csv.DictReader(f):
            row = Row(rec["file"], float(rec["precision"]), rec["codec"], int(rec["width"]), int(rec["height"]),
                      int(rec["valid_px"]), None if num(rec["bytes"]) is None else int(rec["bytes"]),
                      check=rec["round_trip"])
            for key, target, threads in (("enc_mps_1t", row.enc_ms, 1), ("enc_mps_2t", row.enc_ms, 2),
                                         ("dec_mps_1t", row.dec_ms, 1), ("dec_mps_2t", row.dec_ms, 2)):
                mps = num(rec[key])
                if mps:
                    target[threads] = row.mp / mps * 1e3
            rows.append(row)
    return rows


def plot(rows: list[Row], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter

    groups = group_rows(rows)
    codecs = list(dict.fromkeys(r.codec for r in rows))
    markers = "o^sDvP*Xhp<>"
    # As many columns as panels up to four, so that one file (one to three
    # panels) fills the figure instead of a corner of a four-wide grid.
    cols = min(4, max(1, len(groups)))
    nrows = (len(groups) + cols - 1) // cols
    legend_cols = min(len(codecs), 4 if cols > 1 else 2)
    legend_rows = (len(codecs) + legend_cols - 1) // max(1, legend_cols)
    panel_w, panel_h = (6.4, 4.8) if cols == 1 else (4.2, 3.4)
    legend_h = 0.28 * legend_rows + 0.2
    fig_h = panel_h * nrows + legend_h
    fig, axes = plt.subplots(nrows, cols, figsize=(panel_w * cols, fig_h), squeeze=False)
    for ax, ((name, precision), group) in zip(axes.flat, groups.items()):
        for r in group:
            if r.bpp is None or r.dec_mps(1) is None:
                continue
            i = codecs.index(r.codec)
            ax.scatter(r.dec_mps(1), r.bpp, marker=markers[i % len(markers)], color=f"C{i}",
                       s=60 if r.is_ryk else 35, label=r.codec)
        ax.set_xscale("log")
        ax.xaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
        ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
        ax.xaxis.set_minor_formatter(NullFormatter())
        ax.set_title(f"{name} @ {precision:g}", fontsize=9)
        ax.set_xlabel("decode MP/s (1 thread)", fontsize=8)
        ax.set_ylabel("bits per valid pixel", fontsize=8)
        ax.tick_params(labelsize=7)
        ax.grid(True, which="both", alpha=0.3)
    for ax in list(axes.flat)[len(groups):]:
        ax.axis("off")
    handles = [plt.Line2D([], [], marker=markers[i % len(markers)], color=f"C{i}", linestyle="", label=c)
               for i, c in enumerate(codecs)]
    fig.legend(handles=handles, loc="lower center", ncol=max(1, legend_cols), fontsize=9, frameon=False)
    fig.tight_layout(rect=(0, legend_h / fig_h, 1, 1))
    fig.savefig(path, dpi=110)
    plt.close(fig)


# ---------------------------------------------------------------- main


def machine() -> str:
    cpu = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} cores"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one run per measurement instead of three")
    parser.add_argument("--runs", type=int, help="runs per measurement (median reported)")
    parser.add_argument("--only", help="only files whose name contains this")
    parser.add_argument("--no-mosaic", action="store_true", help="skip the large mosaic")
    parser.add_argument("--default-only", action="store_true",
                        help="of ryk's modes, only the default one (compact): what the results table needs")
    parser.add_argument("--out", type=Path, default=BENCH / "out", help="output directory")
    parser.add_argument("--plot-only", action="store_true", help="redraw compare.png from compare.csv")
    args = parser.parse_args()
    runs = args.runs or (1 if args.quick else 3)
    if args.plot_only:
        plot(rows_from_csv(args.out / "compare.csv"), args.out / "compare.png")
        return 0

    data_dir = dem_dir()
    sources = sorted(data_dir.glob("*.tif"))
    if not sources:
        log(f"no DEMs in {data_dir} (set RYK_DEM_DIR)")
        return 2
    out_dir = args.out
    work = out_dir / "work"
    work.mkdir(parents=True, exist_ok=True)

    gdal = Gdal()
    peers = make_peers(gdal)
    datasets = [(p.name, p, False) for p in sources if not args.only or args.only in p.name]
    # The mosaic is built (minutes, once) only when it is measured.
    mosaic_name = f"mosaic_alps_{MOSAIC_SIZE}.tif"
    wants_mosaic = not args.no_mosaic and (not args.only or args.only in mosaic_name)
    if wants_mosaic and (data_dir / MOSAIC_SOURCE).exists():
        mosaic = build_mosaic(gdal, data_dir / MOSAIC_SOURCE, out_dir)
        datasets.append((mosaic.name, mosaic, True))

    _, baseline = run_child(["noop"])
    rows: list[Row] = []
    started = time.perf_counter()
    for name, path, is_mosaic in datasets:
        raster = gdal.read(str(path))
        valid = valid_mask(raster.data, raster.nodata)
        height, width = raster.data.shape
        precisions = [1.0] if np.issubdtype(raster.data.dtype, np.integer) else [1.0, 0.1, 0.01]
        for precision in precisions:
            q = quantize(raster.data, precision, valid)
            group = []
            for label, pipeline, context in RYK_MODES:
                if args.default_only and label != DEFAULT_MODE:
                    continue
                if pipeline == "wavelet" and precision < 1:
                    continue
                log(f"{name} @ {precision:g}: {label}")
                row = Row(name, precision, label, width, height, int(valid.sum()))
                measure_ryk(row, path, work, pipeline, context, runs, q, valid, is_mosaic)
                group.append(row)
            data = peer_input(q, valid, raster.data, raster.nodata, precision)
            for peer in peers:
                log(f"{name} @ {precision:g}: {peer.name}")
                row = Row(name, precision, peer.name, width, height, int(valid.sum()))
                measure_peer(row, peer, data, runs, is_mosaic)
                group.append(row)
            rows += group
            for r in group:
                log(f"  {r.codec:14s} bpp {fmt(r.bpp, 3):>7s}  enc {fmt(r.enc_mps(1)):>7s} MP/s  "
                    f"dec {fmt(r.dec_mps(1)):>7s} MP/s  {r.check}")

    meta = {
        "when": time.strftime("%Y-%m-%d %H:%M"),
        "date": time.strftime("%Y-%m-%d"),
        "commit": commit(),
        "machine": machine(),
        "runs": runs,
        "ryk": ryk.version(),
        "gdal": gdal.version,
        "imagecodecs": imagecodecs.__version__,
        "baseline_mib": baseline,
    }
    report = markdown(rows, meta)
    (out_dir / "compare.md").write_text(report + "\n")
    write_csv(rows, out_dir / "compare.csv")
    plot(rows, out_dir / "compare.png")
    if not args.only and not args.no_mosaic:
        write_results(rows, meta, BENCH / "RESULTS.md", ROOT / "README.md")
        log("wrote bench/RESULTS.md and the README's results table")
    print(report)
    log(f"done in {time.perf_counter() - started:.0f} s; wrote {out_dir}/compare.md, compare.csv, compare.png")
    failures = [r for r in rows if r.check != "ok" and not r.check.startswith("n/a")]
    for r in failures:
        log(f"ROUND TRIP FAILED: {r.file} @ {r.precision:g} {r.codec}: {r.check}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
