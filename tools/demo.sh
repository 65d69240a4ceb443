#!/usr/bin/env bash
# The main job: sets up and builds (quietly, the log shown on failure), then
# encodes the raster named as the first argument (optional second argument:
# the precision) or a generated synthetic terrain, prints the summary, decodes
# a region and verifies the file against its source.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
LOG=$(mktemp)
trap 'rm -f "$LOG"' EXIT
if ! bash "$ROOT/tools/build.sh" >"$LOG" 2>&1; then
  cat "$LOG" >&2
  exit 1
fi
PYTHONPATH="$ROOT/build/python" "$ROOT/.venv/bin/python" "$ROOT/tools/demo.py" "$@"
