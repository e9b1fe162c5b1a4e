#!/usr/bin/env bash
# Our URL parser against Node's URL on a seeded corpus (tests/url-oracle/).
# URL_ORACLE_SEED and URL_ORACLE_COUNT change the corpus; URL_ORACLE_VERBOSE=1
# lists every explained difference.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${NORVA_BUILD_DIR:-build}
oracle="$build/tests/url-oracle/url-oracle"
data="../shared/conformance/urltestdata.json"
if [ ! -x "$oracle" ]; then
  echo "url-oracle: $oracle is missing (build first)"
  echo "url-oracle: 0 passed, 1 failed"
  exit 1
fi
if ! command -v node >/dev/null 2>&1; then
  echo "url-oracle: node is missing"
  echo "url-oracle: 0 passed, 1 failed"
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
node tests/url-oracle/oracle.mjs generate "$data" "$work/inputs.jsonl" "$work/node.jsonl" || {
  echo "url-oracle: 0 passed, 1 failed"; exit 1; }
if ! "$oracle" < "$work/inputs.jsonl" > "$work/ours.jsonl"; then
  echo "url-oracle: the oracle program reported unreadable lines"
fi
node tests/url-oracle/oracle.mjs compare "$work/inputs.jsonl" "$work/node.jsonl" "$work/ours.jsonl"
