#!/usr/bin/env bash
# Compares ryk with the peer codecs on every DEM of the data directory and a
# 5200 x 5200 mosaic: bits per valid pixel, encode and decode MP/s, peak memory.
# Builds first (tools/build.sh), installs the `bench` extra of pyproject.toml
# into .venv, then runs bench/compare.py, which writes bench/out/compare.md,
# compare.csv and compare.png. Arguments go to compare.py (--quick: one run
# per measurement instead of three; --default-only: of ryk's modes only the
# default one; --only NAME, which builds the mosaic only
# when its name matches; --no-mosaic). A run over every file also writes the
# results table, bench/RESULTS.md, and the same table into the README. First
# it redraws docs/analyze-report.png,
# the README's picture of `ryk analyze --plot` on the Alps DEM.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/tools/build.sh"

PY="$ROOT/.venv/bin/python"
mapfile -t reqs < <("$PY" - "$ROOT/pyproject.toml" <<'PYEOF'
import sys, tomllib
data = tomllib.load(open(sys.argv[1], "rb"))
for r in data["project"]["optional-dependencies"]["bench"]:
    print(r)
PYEOF
)
if ! "$PY" - "${reqs[@]}" <<'PYEOF' >/dev/null 2>&1
import sys
from importlib.metadata import version
from packaging.requirements import Requirement
for r in map(Requirement, sys.argv[1:]):
    if not r.specifier.contains(version(r.name), prereleases=True):
        sys.exit(1)
PYEOF
then
  echo "bench: installing ${reqs[*]}" >&2
  "$PY" -m pip install -q "${reqs[@]}"
fi

cd "$ROOT"
export PYTHONPATH="$ROOT/build/python${PYTHONPATH:+:$PYTHONPATH}"
# The README's picture of `ryk analyze --plot`, from the Alps DEM (where the data directory has it).
ALPS="${RYK_DEM_DIR:-$ROOT/../shared/data/dem}/srtm3_alps_n47e009.tif"
if [[ -f "$ALPS" ]]; then
  echo "bench: drawing docs/analyze-report.png" >&2
  RYK_PYTHON="$PY" "$ROOT/build/tools/cli/ryk" analyze "$ALPS" --precision 0.01 --plot "$ROOT/docs/analyze-report.png" >/dev/null
fi
exec "$PY" "$ROOT/bench/compare.py" "$@"
