#!/usr/bin/env bash
# "Chat" streaming a long answer in Chromium against serve and the development
# control plane, beside an idle page and a naive rebuild-per-token page.
#   bench/chat_stream/run.sh [tokens] [tokens_per_second]   (default 4000 200)
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -x build/norva-desktop ] && [ -x build/norva-dev-cp ] || { echo "build/norva-desktop or build/norva-dev-cp is missing (scripts/build)"; exit 1; }
[ -d tests/e2e/node_modules ] || { echo "run scripts/setup first"; exit 1; }
node bench/chat_stream/bench.mjs "${1:-4000}" "${2:-200}"
