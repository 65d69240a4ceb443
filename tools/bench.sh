#!/usr/bin/env bash
# Compares ryk with the peer codecs on every DEM of the data directory and a
# 5200 x 5200 mosaic: bits per valid pixel, encode and decode MP/s, peak memory.
# Builds first (tools/build.sh), installs the `bench` extra of pyproject.toml
# into .venv, then runs bench/compare.py, which writes bench/out/compare.md,
# compare.csv and compare.png. Arguments go to compare.py (--quick: one run
# per measurement instead of three; --only NAME, which builds the mosaic only
# when its name matches; --no-mosaic).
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
PYTHONPATH="$ROOT/build/python${PYTHONPATH:+:$PYTHONPATH}" exec "$PY" "$ROOT/bench/compare.py" "$@"
