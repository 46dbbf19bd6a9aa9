#!/usr/bin/env bash
# Builds kovpasswd from scratch twice, plain and under AddressSanitizer with
# UndefinedBehaviorSanitizer, and runs every test in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
for variant in plain sanitize; do
  dir=build/test-$variant
  rm -rf "$dir"
  flags=()
  [ "$variant" = sanitize ] && flags+=(-DKOV_SANITIZE=ON)
  echo "=== $variant build ==="
  cmake -S . -B "$dir" -G Ninja "${flags[@]}"
  cmake --build "$dir" -j "$jobs"
  echo "=== $variant tests ==="
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done

# Each fuzz target for a bounded time, built with clang.
bash scripts/fuzz.sh

# The benchmarks are not part of the tests; one quick run at the smallest N
# checks that they still build and work (bench/run.sh measures).
echo "=== benchmark smoke run ==="
build/test-plain/bench/kovbench --kov_sizes=1000 --benchmark_min_time=0.001
build/test-plain/bench/kovbench_mem --n=1000 >/dev/null
