#!/usr/bin/env bash
# Sets up, builds, and runs every test: the C++ tests (CTest) and the Python tests (pytest).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/tools/build.sh"
ctest --test-dir "$ROOT/build" --output-on-failure -j "$(nproc)"
PYTHONPATH="$ROOT/build/python" "$ROOT/.venv/bin/python" -m pytest "$ROOT/tests/python" -q
