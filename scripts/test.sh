#!/usr/bin/env bash
# Builds kovpasswd from scratch twice, plain and under AddressSanitizer with
# UndefinedBehaviorSanitizer, and runs every test in both builds. In between:
# each fuzz target for a bounded time (built with clang), and one quick run of
# the benchmarks at the smallest N to check that they still build and work
# (bench/run.sh is what measures).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)

build_and_test() {
  local variant=$1
  shift
  local dir=build/test-$variant
  rm -rf "$dir"
  echo "=== $variant build ==="
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  echo "=== $variant tests ==="
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

build_and_test plain

echo "=== benchmark smoke run ==="
build/test-plain/bench/kovbench --kov_sizes=1000 --benchmark_min_time=0.001
build/test-plain/bench/kovbench_mem --n=1000 >/dev/null

bash scripts/fuzz.sh

build_and_test sanitize -DKOV_SANITIZE=ON
