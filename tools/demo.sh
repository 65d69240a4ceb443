#!/usr/bin/env bash
# The main job: sets up and builds, then runs the demo on the raster named as
# the first argument, or on a built-in default.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/tools/build.sh"
PYTHONPATH="$ROOT/build/python" "$ROOT/.venv/bin/python" "$ROOT/tools/demo.py" "$@"
