#!/usr/bin/env bash
# Builds the fuzz targets with clang, the whole tree under the address and
# undefined-behaviour sanitizers and instrumented for coverage, and runs each
# target for a bounded time (FUZZ_SECONDS, default 60) on its seed corpus.
# Prints the executions of each run. A crash fails the script and leaves its
# input in build/fuzz/artifacts/; copy it to tests/fixtures/fuzz/<target>/
# so that the normal tests replay it from then on. Each target runs with a
# TMPDIR of its own, which must be empty again when the run has ended: a
# target's scratch files go with it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
dir=build/fuzz

echo "=== fuzz build (clang) ==="
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DKOV_WERROR=ON \
  -DKOV_BUILD_FUZZ=ON -DKOV_SANITIZE=ON -DKOV_BUILD_TESTS=OFF -DKOV_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
cmake --build "$dir" -j "${KOV_JOBS:-$(nproc)}"

mkdir -p "$dir/artifacts"
status=0
for target in fuzz_reader fuzz_update; do
  echo "=== fuzz $target: started at $(date +%H:%M:%S), runs ${seconds}s ==="
  # New inputs go to a working corpus; the seeds in fuzz/corpus stay as they are.
  work="$dir/corpus/$target"
  mkdir -p "$work"
  log="$dir/$target.log"
  scratch="$dir/tmp/$target"
  rm -rf "$scratch"
  mkdir -p "$scratch"
  if TMPDIR="$scratch" "$dir/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$target-" "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "=== fuzz $target: ended at $(date +%H:%M:%S), ${execs:-?} executions, no crash ==="
    if [ -n "$(ls -A "$scratch")" ]; then
      echo "=== fuzz $target: left files in its TMPDIR: $(ls -A "$scratch" | tr '\n' ' ')==="
      status=1
    fi
  else
    echo "=== fuzz $target: ended at $(date +%H:%M:%S), FAILED; see $log and $dir/artifacts/ ==="
    grep -E '^(==[0-9]+==|SUMMARY|update property)' "$log" | head -20 || true
    status=1
  fi
done
exit $status
