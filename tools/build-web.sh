#!/usr/bin/env bash
# Builds the browser decoder into build/web/: the codec core compiled to
# WebAssembly (one .wasm and its ES module glue, ryk-wasm.js), the JavaScript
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

# Debian's Emscripten cache is frozen and holds no zlib port (nor fetches one
# without a network); the core needs zlib's CRC-32 only, which web/zlib gives.
say "compiling the CRC-32 of web/zlib"
em++ -std=c++20 -O3 -Wall -Wextra -Werror -c "$ROOT/web/zlib/crc32.cpp" -o "$WORK/crc32.o"
rm -f "$WORK/libz.a"
emar rcs "$WORK/libz.a" "$WORK/crc32.o"

# The core without GDAL and without threads: one decoding worker runs on the
# calling thread. Exceptions are caught at the C interface (web/decoder_api.cpp)
# and cross into JavaScript as text.
say "configuring the codec core for WebAssembly ($WORK)"
emcmake cmake -S "$ROOT" -B "$WORK" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRYK_CORE_ONLY=ON -DRYK_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-fexceptions -include $ROOT/web/compat/bit_cast.hpp" -DZLIB_INCLUDE_DIR="$ROOT/web/zlib" -DZLIB_LIBRARY="$WORK/libz.a" >/dev/null
say "compiling the codec core (one job; a few minutes the first time)"
cmake --build "$WORK" -j1 --target zivizu_core

say "linking ryk-wasm.wasm and ryk-wasm.js"
em++ -std=c++20 -O3 -Wall -Wextra -Werror -fexceptions -ffp-contract=off -include "$ROOT/web/compat/bit_cast.hpp" \
  -I"$ROOT/include" -I"$ROOT/web" \
  "$ROOT/web/decoder_api.cpp" "$ROOT/web/fetched_ranges.cpp" "$WORK/libzivizu_core.a" "$WORK/libz.a" \
  -o "$OUT/ryk-wasm.js" \
  -sMODULARIZE=1 -sEXPORT_ES6=1 -sEXPORT_NAME=createRykWasm -sENVIRONMENT=web,worker,node \
  -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=16MB -sSTACK_SIZE=1MB -sFILESYSTEM=0 -sDISABLE_EXCEPTION_CATCHING=0 \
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
