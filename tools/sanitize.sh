#!/usr/bin/env bash
# Builds the C++ tests with the given sanitizers (default address,undefined) in
# build-<name>/ and runs them (those matching the optional CTest regular
# expression in $2); any sanitizer report fails the run.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SAN=${1:-address,undefined}
DIR="$ROOT/build-${SAN//,/-}"
bash "$ROOT/tools/setup.sh"
cmake -S "$ROOT" -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DRYK_SANITIZE="$SAN" \
  -DRYK_BUILD_PYTHON=OFF -DRYK_BUILD_CLI=OFF -DRYK_BUILD_GDAL_PLUGIN=OFF -DRYK_BUILD_TESTS=ON -DRYK_WERROR="${RYK_WERROR:-OFF}" >/dev/null
cmake --build "$DIR" -j "$(nproc)"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:suppressions=$ROOT/tools/tsan.supp"
ctest --test-dir "$DIR" --output-on-failure -j "$(nproc)" ${2:+-R "$2"}
