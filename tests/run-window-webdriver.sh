#!/usr/bin/env bash
# The page in the real window: WebKitWebDriver drives build/norva-desktop
# (started with --automation) under Xvfb; the suite is tests/window/.
set -uo pipefail
cd "$(dirname "$0")/.."

for need in Xvfb WebKitWebDriver node; do
  command -v "$need" >/dev/null 2>&1 || { echo "window-webdriver: $need is missing (scripts/setup installs it)"; exit 1; }
done
[ -x build/norva-desktop ] || { echo "window-webdriver: build/norva-desktop is missing (scripts/build)"; exit 1; }
[ -d tests/window/node_modules ] || { echo "window-webdriver: tests/window has no node_modules (scripts/setup)"; exit 1; }

tmp=$(mktemp -d)
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# Xvfb picks a free display itself and tells us which.
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
for _ in $(seq 300); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || { echo "window-webdriver: Xvfb did not start"; cat "$tmp/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n 1 "$tmp/display")"

cd tests/window && node --test --test-concurrency=1 --test-timeout=600000 --test-reporter=spec "$@" window.test.mjs
