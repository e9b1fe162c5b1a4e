#!/usr/bin/env bash
# Size of the executable, resident memory of `serve` when idle, and the time
# from start to the first answered bridge call (curl), over several starts.
set -euo pipefail
cd "$(dirname "$0")/../.."
exe=${1:-build/norva-desktop}
runs=${RUNS:-10}
token=bench-token
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "executable: $(stat -c %s "$exe") bytes ($(du -h "$exe" | cut -f1)), stripped: $(strip -o "$tmp/s" "$exe" && stat -c %s "$tmp/s") bytes"

times=()
rss=""
for i in $(seq "$runs"); do
  start=$(date +%s%N)
  NORVA_BRIDGE_TOKEN=$token XDG_DATA_HOME=$tmp/data "$exe" serve --port 0 >"$tmp/url" 2>/dev/null &
  pid=$!
  for _ in $(seq 10000); do grep -q token "$tmp/url" 2>/dev/null && break; sleep 0.001; done
  port=$(sed -E 's#http://127.0.0.1:([0-9]+)/.*#\1#' "$tmp/url")
  for _ in $(seq 10000); do
    curl -sf -H "Authorization: Bearer $token" -d '{"cmd":"gateway_list","args":{}}' \
      "http://127.0.0.1:$port/__bridge/invoke" >/dev/null && break
    sleep 0.001
  done
  end=$(date +%s%N)
  times+=($(( (end - start) / 1000 )))
  if [ "$i" = 1 ]; then
    sleep 2
    rss=$(ps -o rss= -p "$pid" | tr -d ' ')
  fi
  kill "$pid"; wait "$pid" 2>/dev/null || true
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(echo "$sorted" | sed -n "$(( (runs + 1) / 2 ))p")
echo "serve idle RSS: ${rss} KiB (ps)"
echo "start to first answered bridge call: median ${median} us over $runs starts (min $(echo "$sorted" | head -1), max $(echo "$sorted" | tail -1))"
