#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for the given
# number of seconds (default 60) on a copy of its seed corpus in
# fuzz/corpus/<target>/, one target after another. Any crash, sanitizer
# report, leak, timeout or oversized allocation fails the run; the input that
# caused it is left in build-fuzz/artifacts/.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SECONDS_PER_TARGET=${1:-60}
DIR="$ROOT/build-fuzz"
bash "$ROOT/tools/setup.sh"
cmake -S "$ROOT" -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DRYK_SANITIZE=address,undefined \
  -DRYK_BUILD_FUZZERS=ON -DRYK_BUILD_TESTS=OFF -DRYK_BUILD_CLI=OFF -DRYK_BUILD_PYTHON=OFF \
  -DRYK_BUILD_BENCH=OFF -DRYK_WERROR="${RYK_WERROR:-OFF}" >/dev/null
TARGETS=(fuzz_container fuzz_block fuzz_stream)
cmake --build "$DIR" -j "$(nproc)" --target "${TARGETS[@]}"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$DIR/artifacts"
for t in "${TARGETS[@]}"; do
  # New inputs go to a scratch copy, so the corpus in the repository stays small.
  work="$DIR/corpus/$t"
  rm -rf "$work" && mkdir -p "$work"
  cp "$ROOT/fuzz/corpus/$t"/* "$work"/
  echo "fuzz: $t for ${SECONDS_PER_TARGET} s" >&2
  "$DIR/fuzz/$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$DIR/artifacts/$t-" "$work" 2>"$DIR/$t.log" || {
    tail -n 60 "$DIR/$t.log" >&2
    echo "fuzz: $t FAILED (input in $DIR/artifacts/)" >&2
    exit 1
  }
  grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "$DIR/$t.log" >&2 || true
done
echo "fuzz: all targets ran ${SECONDS_PER_TARGET} s without a finding" >&2
