#!/usr/bin/env bash
# Configures and builds the library, the ryk program, the GDAL driver, the
# Python module, the C++ tests and the benchmarks in one CMake build (build/).
# Extra arguments go to the CMake configure step. RYK_TARGETS (space-separated
# CMake targets) builds only those, as the main job does. Says what it is doing
# on stderr; the build shows CMake's progress ([n/total]).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/tools/setup.sh"
echo "build: configuring $ROOT/build (CMake, Release)" >&2
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DRYK_BUILD_PYTHON=ON -DRYK_BUILD_TESTS=ON -DRYK_BUILD_BENCH=ON \
  -DRYK_WERROR="${RYK_WERROR:-OFF}" -DPython_EXECUTABLE="$ROOT/.venv/bin/python" "$@" >/dev/null
if [[ -n "${RYK_TARGETS:-}" ]]; then
  read -r -a targets <<<"$RYK_TARGETS"
  echo "build: compiling ${targets[*]} on $(nproc) jobs (a few minutes the first time)" >&2
  cmake --build "$ROOT/build" -j "$(nproc)" --target "${targets[@]}"
else
  echo "build: compiling the library, the ryk program, the GDAL driver, the Python module, tests and benchmarks" \
    "on $(nproc) jobs (several minutes the first time)" >&2
  cmake --build "$ROOT/build" -j "$(nproc)"
fi
echo "build: done" >&2
