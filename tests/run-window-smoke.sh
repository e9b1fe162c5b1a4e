#!/usr/bin/env bash
# The real window under Xvfb: it starts, a window titled "NorvaAI Quorvane" of
# 1180 x 780 is mapped, a screenshot of it is kept as an artefact.
set -uo pipefail
cd "$(dirname "$0")/.."
ARTIFACTS=${NORVA_ARTIFACTS:-build/artifacts}
mkdir -p "$ARTIFACTS"
shot="$ARTIFACTS/window-smoke.png"

display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
app=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null
  kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT

for _ in $(seq 50); do DISPLAY=$display xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done

data=$(mktemp -d)
DISPLAY=$display XDG_DATA_HOME="$data" build/norva-desktop >"$data/out.log" 2>&1 &
app=$!

passed=0 failed=0
check() { if eval "$2"; then passed=$((passed + 1)); echo "ok: $1"; else failed=$((failed + 1)); echo "FAILED: $1"; fi; }

line=""
for _ in $(seq 100); do
  line=$(DISPLAY=$display xwininfo -root -tree 2>/dev/null | grep '"NorvaAI Quorvane"' | head -n 1)
  [ -n "$line" ] && break
  sleep 0.2
done
check "a window titled NorvaAI Quorvane is mapped" '[ -n "$line" ]'
check "the window is 1180x780" 'echo "$line" | grep -q " 1180x780+"'
count=$(DISPLAY=$display xwininfo -root -tree 2>/dev/null | grep -c '"NorvaAI Quorvane"')
check "exactly one window" '[ "$count" = 1 ]'
check "the process is running" 'kill -0 "$app" 2>/dev/null'

# Keep a picture of the window once the page is drawn: a blank window has a
# handful of colours, the rendered page hundreds (a loaded machine may take a
# while; up to a minute).
window_id=$(echo "$line" | awk '{print $1}')
colours=0
for _ in $(seq 120); do
  if [ -n "$window_id" ] && DISPLAY=$display import -window "$window_id" "$shot" 2>/dev/null; then
    colours=$(convert "$shot" -format %k info: 2>/dev/null || echo 0)
    [ "${colours:-0}" -gt 64 ] && break
  fi
  sleep 0.5
done
check "screenshot taken" '[ -s "$shot" ]'
check "the page is drawn in the window ($colours colours)" '[ "${colours:-0}" -gt 64 ]'
echo "window screenshot: $(realpath "$shot" 2>/dev/null || echo "$shot")"
rm -rf "$data"

echo "window-smoke: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
