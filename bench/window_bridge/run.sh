#!/usr/bin/env bash
# The window's bridge against serve's: p50/p99 of gateway_list round trips from
# the page, in the real window (WebKitGTK through WebKitWebDriver, under Xvfb)
# and in Chromium against `serve`, measured in the same run, rounds alternated.
#   bench/window_bridge/run.sh [calls]   (default 200 per front end)
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -x build/norva-desktop ] || { echo "build/norva-desktop is missing (scripts/build)"; exit 1; }
[ -d tests/window/node_modules ] && [ -d tests/e2e/node_modules ] || { echo "run scripts/setup first"; exit 1; }

tmp=$(mktemp -d)
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 300); do [ -s "$tmp/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$tmp/display")"

node bench/window_bridge/bench.mjs "${1:-200}"
