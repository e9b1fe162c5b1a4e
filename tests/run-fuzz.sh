#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz and runs
# each for a short bounded time from its seed corpus in fuzz/corpus/<name>/
# (<name> is the target without "_fuzz"). Crashes are kept in
# build-fuzz/fuzz-artifacts/. Ends with "fuzz: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.."

BUILD=${NORVA_FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_EACH=${NORVA_FUZZ_SECONDS:-20}
CXX=${NORVA_FUZZ_CXX:-clang++-16}
CC=${NORVA_FUZZ_CC:-clang-16}

if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "fuzz: $CXX not found"
  echo "fuzz: 0 passed, 1 failed"
  exit 1
fi

if ! cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
     -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_COMPILER="$CC" \
     -DNORVA_BUILD_FUZZ=ON -DNORVA_BUILD_TESTS=OFF -DNORVA_BUILD_BENCH=OFF -DNORVA_WITH_WINDOW=OFF >/dev/null; then
  echo "fuzz: configure failed"
  echo "fuzz: 0 passed, 1 failed"
  exit 1
fi

mapfile -t targets < <(grep -v '^$' "$BUILD/fuzz/targets.txt")
if ! cmake --build "$BUILD" -j 2 --target "${targets[@]}"; then
  echo "fuzz: build failed"
  echo "fuzz: 0 passed, ${#targets[@]} failed"
  exit 1
fi

passed=0
failed=0
mkdir -p "$BUILD/fuzz-artifacts"
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  work="$BUILD/fuzz-corpus/$name"   # grows here; the committed seeds stay as they are
  mkdir -p "$work"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "=== fuzz $t (${SECONDS_EACH}s)"
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$BUILD/fuzz/$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$BUILD/fuzz-artifacts/$t-" "$work" "${seeds[@]}" >"$BUILD/fuzz-$t.log" 2>&1; then
    passed=$((passed + 1))
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$BUILD/fuzz-$t.log" | tail -1
  else
    failed=$((failed + 1))
    echo "fuzz $t FAILED; log: $BUILD/fuzz-$t.log"
    tail -40 "$BUILD/fuzz-$t.log"
  fi
done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
