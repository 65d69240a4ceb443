#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the project:
# the system packages (as root; otherwise prints the apt-get line and stops),
# a Python >= 3.12 virtual environment in .venv with the pinned build and
# test packages of pyproject.toml. Safe to run again: it only adds what is missing.
# Says on stderr what it is doing, one line per step.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
say() { echo "setup: $*" >&2; }

say "checking system packages"
APT_PACKAGES=(g++ make cmake ninja-build pkg-config libgdal-dev gdal-bin libgtest-dev
              libbenchmark-dev libcli11-dev nlohmann-json3-dev clang libclang-rt-14-dev)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    say "installing system packages: ${missing[*]} (apt-get, a few minutes)"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "setup: missing system packages; run as root:" >&2
    echo "  apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

good_python() { "$1" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 12) else 1)' >/dev/null 2>&1; }
find_python() {
  local c
  for c in python3.13 python3.12 python3; do
    if command -v "$c" >/dev/null 2>&1 && good_python "$c"; then command -v "$c"; return; fi
  done
  if command -v pyenv >/dev/null 2>&1; then
    for c in $(ls -d "$(pyenv root)"/versions/3.1[2-9]* 2>/dev/null | sort -V -r); do
      if good_python "$c/bin/python3"; then echo "$c/bin/python3"; return; fi
    done
  fi
  return 1
}

VENV="$ROOT/.venv"
if ! good_python "$VENV/bin/python" 2>/dev/null; then
  PY=$(find_python) || { echo "setup: no Python >= 3.12 found" >&2; exit 1; }
  say "creating the Python virtual environment $VENV with $PY"
  rm -rf "$VENV"
  "$PY" -m venv "$VENV"
fi
# Build requirements and the test, dask and plot extras come from pyproject.toml, the one place
# they are pinned (the test extra names the others as ryk[dask] and ryk[plot]; their packages are
# listed directly).
mapfile -t reqs < <("$VENV/bin/python" - "$ROOT/pyproject.toml" <<'PY'
import sys, tomllib
data = tomllib.load(open(sys.argv[1], "rb"))
extras = data["project"]["optional-dependencies"]
for r in data["build-system"]["requires"] + extras["test"] + extras["dask"] + extras["plot"]:
    if not r.startswith("ryk["):
        print(r)
PY
)
if ! "$VENV/bin/python" - "${reqs[@]}" <<'PY' >/dev/null 2>&1
import sys
from importlib.metadata import version
from packaging.requirements import Requirement
for r in map(Requirement, sys.argv[1:]):
    if not r.specifier.contains(version(r.name), prereleases=True):
        sys.exit(1)
PY
then
  say "installing Python packages into .venv: ${reqs[*]}"
  "$VENV/bin/python" -m pip install -q --upgrade pip packaging >/dev/null
  "$VENV/bin/python" -m pip install -q "${reqs[@]}"
fi

# GDAL's own Python bindings for the GDAL driver's tests, built against the
# system GDAL after NumPy (so that gdal_array is built too); about 40 s, once.
if ! "$VENV/bin/python" -c 'from osgeo import gdal_array' >/dev/null 2>&1; then
  say "building GDAL's Python bindings against the system GDAL (about 40 s, once)"
  "$VENV/bin/python" -m pip install -q setuptools
  "$VENV/bin/python" -m pip install -q --no-build-isolation "GDAL==$(gdal-config --version)"
fi
say "ready: system packages and .venv ($("$VENV/bin/python" --version))"
