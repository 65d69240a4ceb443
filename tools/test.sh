#!/usr/bin/env bash
# Sets up, builds, and runs every test: the C++ tests (CTest), the browser
# decoder's JavaScript tests (node --test), the Python tests (pytest, with the
# browser's in headless Chromium) and mypy --strict on user code calling every
# function of ryk.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/tools/build.sh"
bash "$ROOT/tools/setup-web.sh"
bash "$ROOT/tools/build-web.sh"
ctest --test-dir "$ROOT/build" --output-on-failure -j "$(nproc)"
node --test "$ROOT/web/test/"
PYTHONPATH="$ROOT/build/python" "$ROOT/.venv/bin/python" -m pytest "$ROOT/tests/python" -q
MYPYPATH="$ROOT/build/python" "$ROOT/.venv/bin/python" -m mypy --strict --cache-dir=/dev/null \
  "$ROOT/tests/typing/every_function.py"
