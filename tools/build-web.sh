#!/usr/bin/env bash
# Builds the browser decoder into build/web/: the codec core compiled to
# WebAssembly (one .wasm and its ES module glue, ryk-wasm.js, for browsers and
# workers; Node loads the .wasm through web/decoder.js), the JavaScript
# module (ryk.js and the files it imports), the map page (index.html), the
# check page (check.html) and Leaflet. Needs Debian's emscripten and
# libjs-leaflet (tools/setup-web.sh installs them). Compiles on one job: the
# machine is shared. Says what it does on stderr.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT="$ROOT/build/web"
WORK="$ROOT/build/web-core"
say() { echo "build-web: $*" >&2; }
command -v em++ >/dev/null || { echo "build-web: em++ not found (run tools/setup-web.sh)" >&2; exit 1; }
mkdir -p "$OUT" "$WORK"
# Emscripten's JavaScript optimizer needs acorn, which Debian installs here.
export NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}"

# WebAssembly features every current browser has: 128-bit SIMD (format 23's
# tap sums and the conversion to elevations, four pixels an instruction;
# compact/static_predictor.cpp, web/decoder_api.cpp), conversions of doubles to
# integers that saturate instead of trapping (one instruction where LLVM
# otherwise guards each conversion with a range test) and bulk memory (copies
# and fills as single instructions).
WASM_FEATURES="${RYK_WASM_FEATURES--msimd128 -mnontrapping-fptoint -mbulk-memory}"

# Debian's Emscripten cache is frozen and holds no zlib port (nor fetches one
# without a network); the core needs zlib's CRC-32 only, which web/zlib gives.
say "compiling the CRC-32 of web/zlib"
em++ -std=c++20 -O3 $WASM_FEATURES -Wall -Wextra -Werror -c "$ROOT/web/zlib/crc32.cpp" -o "$WORK/crc32.o"
rm -f "$WORK/libz.a"
emar rcs "$WORK/libz.a" "$WORK/crc32.o"

# The core without GDAL and without threads: one decoding worker runs on the
# calling thread. Exceptions are caught at the C interface (web/decoder_api.cpp)
# and cross into JavaScript as text.
say "configuring the codec core for WebAssembly ($WORK)"
emcmake cmake -S "$ROOT" -B "$WORK" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRYK_CORE_ONLY=ON -DRYK_WERROR=ON \
  -DCMAKE_CXX_FLAGS="$WASM_FEATURES -fexceptions -include $ROOT/web/compat/bit_cast.hpp" -DZLIB_INCLUDE_DIR="$ROOT/web/zlib" -DZLIB_LIBRARY="$WORK/libz.a" >/dev/null
# Only the decoding side of the core: the encoders need more of C++20's
# library than Debian's Emscripten (libc++ 13) has, and the browser never
# encodes. The linker reports any decoder source missing from this list.
DECODER_SOURCES=(
  container/byte_sources container/crc32 container/directory_extension container/header container/reader
  coding/arithmetic_coder coding/bit_stream coding/encoding_context coding/frequency_table
  coding/coding_parameters coding/residual_stream_decoder coding/superblock_decoder
  core/superblock_scheduler core/region_decoder core/errors api/decode_blocks
  compact/region_decoder compact/fitted_taps compact/static_block_decoder compact/static_codes compact/static_predictor
  compact/block_decoder compact/value_stride
  predictor/block_access predictor/gap predictor/gradient predictor/jpeg_ls predictor/least_squares
  predictor/left predictor/polynomial
  transform/cdf53 analyzer/entropy
)
objects=()
for s in "${DECODER_SOURCES[@]}"; do objects+=("CMakeFiles/zivizu_core.dir/src/$s.cpp.o"); done
say "compiling the core's decoders (one job; a few minutes the first time)"
(cd "$WORK" && ninja -j1 "${objects[@]}")
rm -f "$WORK/libryk_decoders.a"
(cd "$WORK" && emar rcs libryk_decoders.a "${objects[@]}")

say "linking ryk-wasm.wasm and ryk-wasm.js"
em++ -std=c++20 -O3 $WASM_FEATURES -Wall -Wextra -Werror -fexceptions -ffp-contract=off -include "$ROOT/web/compat/bit_cast.hpp" \
  -I"$ROOT/include" -I"$ROOT/src" -I"$ROOT/web" \
  "$ROOT/web/decoder_api.cpp" "$ROOT/web/fetched_ranges.cpp" "$WORK/libryk_decoders.a" "$WORK/libz.a" \
  -o "$OUT/ryk-wasm.js" \
  -sMODULARIZE=1 -sEXPORT_ES6=1 -sEXPORT_NAME=createRykWasm -sENVIRONMENT=web,worker \
  -sALLOW_MEMORY_GROWTH=1 -sFILESYSTEM=0 -sDISABLE_EXCEPTION_CATCHING=0 \
  -sEXPORTED_FUNCTIONS=_malloc,_free,_ryk_file_create,_ryk_file_destroy,_ryk_file_error,_ryk_file_add_range,_ryk_file_clear_ranges,_ryk_file_open,_ryk_file_decode \
  -sEXPORTED_RUNTIME_METHODS=UTF8ToString,stringToUTF8,lengthBytesUTF8

say "copying the JavaScript module, the pages and Leaflet"
cp "$ROOT"/web/*.js "$ROOT"/web/*.d.ts "$ROOT"/web/*.html "$ROOT"/web/package.json "$OUT"/
if [[ -d /usr/share/javascript/leaflet ]]; then
  mkdir -p "$OUT/leaflet/images"
  cp -L /usr/share/javascript/leaflet/leaflet.min.js /usr/share/javascript/leaflet/leaflet.css "$OUT/leaflet/"
  cp -L /usr/share/javascript/leaflet/images/* "$OUT/leaflet/images/"
else
  say "warning: /usr/share/javascript/leaflet is missing (apt-get install libjs-leaflet): the map page needs it"
fi
say "done: $OUT"
