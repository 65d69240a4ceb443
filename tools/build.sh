#!/usr/bin/env bash
# Configures and builds the library, the C++ tests and the Python module in one
# CMake build (build/). Extra arguments go to the CMake configure step.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/tools/setup.sh"
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DRYK_BUILD_PYTHON=ON -DRYK_BUILD_TESTS=ON -DRYK_BUILD_BENCH=ON \
  -DRYK_WERROR="${RYK_WERROR:-OFF}" -DPython_EXECUTABLE="$ROOT/.venv/bin/python" "$@" >/dev/null
cmake --build "$ROOT/build" -j "$(nproc)"
