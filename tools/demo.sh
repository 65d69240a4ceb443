#!/usr/bin/env bash
# The main job: sets up and builds (a line per step and CMake's progress on
# stderr), then encodes the raster named as the first argument (optional
# second argument: the precision) or a generated synthetic terrain, prints
# the summary, decodes a region and verifies the file against its source.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Only what the demo runs: the library, the ryk program and the Python module
# (the test command builds the tests, the benchmarks and the GDAL driver).
echo "demo: setting up and building the library, the ryk program and the Python module (tools/build.sh)" >&2
RYK_TARGETS="ryk_cli ryk_stub" bash "$ROOT/tools/build.sh" >&2
echo "demo: running tools/demo.py" >&2
PYTHONPATH="$ROOT/build/python" "$ROOT/.venv/bin/python" "$ROOT/tools/demo.py" "$@"
