#!/usr/bin/env bash
# Installs what the browser build and its tests need on Debian: emscripten
# (em++), chromium (headless, for tests/python/test_web.py and the bench) and
# libjs-leaflet (the map page), as root through apt-get; otherwise prints the
# apt-get line and stops. Only adds what is missing. Node (node --test) comes
# with emscripten.
set -euo pipefail
say() { echo "setup-web: $*" >&2; }
PACKAGES=(emscripten chromium libjs-leaflet)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    say "installing ${missing[*]} (apt-get, a few minutes)"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "setup-web: missing system packages; run as root:" >&2
    echo "  apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi
say "ready: $(em++ --version | head -1 | cut -c1-60), $(chromium --version 2>/dev/null | head -1), node $(node --version)"
