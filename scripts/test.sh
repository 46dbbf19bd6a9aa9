#!/usr/bin/env bash
# Builds kovpasswd from scratch twice, plain and under AddressSanitizer with
# UndefinedBehaviorSanitizer, with warnings as errors, and runs every test in
# both builds (the tests include the manual pages under mandoc and a staged
# install). In between: each fuzz target for a bounded time (built with
# clang), and one quick run of the benchmarks at the smallest N to check that
# they still build and work (bench/run.sh is what measures). Then a Release
# build with clang, as a user may make it (built, not tested). Then a build as
# a packager or a user makes it elsewhere: the checkout copied below a
# mode-0700 directory, into a path with a blank, built outside the source
# tree in RelWithDebInfo with Debian's flags (dpkg-buildflags), and its tests;
# and last the Debian packages from debian/ (tests/packaging_debian.sh: built
# twice from two directories and compared, lintian, installed into a scratch
# root and used there). KOV_JOBS sets the build and test parallelism
# (default: every core); FUZZ_SECONDS the time of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${KOV_JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-60}
export FUZZ_SECONDS=$fuzz_seconds
cat <<PLAN
scripts/test.sh runs, on $jobs parallel jobs (times measured on 2 cores):
  1. the plain build (GCC) and its tests            about 2 minutes
  2. the benchmarks once at N = 1,000               a few seconds
  3. the fuzz build (clang), then 2 fuzz targets    ${fuzz_seconds}s each after the build
  4. the sanitized build (GCC) and its tests        about 5 minutes
     then a Release build with clang (no tests)     about 3 minutes
  5. a copy below a 0700 directory, in a path with
     a blank, Debian's flags, and its tests         about 3 minutes
  6. the Debian packages, twice, and their checks   about 3 minutes
About $((2 * fuzz_seconds / 60 + 17)) minutes in all on 2 cores, less with more.
PLAN

bash scripts/install-deps.sh build test

started=$SECONDS
phase() {
  echo "=== $* ($(((SECONDS - started) / 60))m$(((SECONDS - started) % 60))s in) ==="
}

build_and_test() {
  local variant=$1
  shift
  local dir=build/test-$variant
  rm -rf "$dir"
  phase "$variant build"
  # The prefix /usr lets the install and package tests use this tree itself.
  # Tests and benchmarks are insisted on: a machine without their libraries
  # fails here rather than passing with nothing tested.
  cmake -S . -B "$dir" -G Ninja -DKOV_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr \
    -DKOV_BUILD_TESTS=ON -DKOV_BUILD_BENCH=ON "$@"
  cmake --build "$dir" -j "$jobs"
  phase "$variant tests"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

build_and_test plain

phase "benchmark smoke run"
# Debian's libbenchmark is compiled without NDEBUG, so it says "Library was
# built as DEBUG": its own internal checks stay on. That does not matter to
# this run, which only shows that the benchmarks work; bench/run.sh measures.
echo "(the 'Library was built as DEBUG' warning below is Debian's libbenchmark; harmless here)"
build/test-plain/bench/kovbench --kov_sizes=1000 --benchmark_min_time=0.001
build/test-plain/bench/kovbench_mem --n=1000 >/dev/null

phase "fuzzing"
bash scripts/fuzz.sh

build_and_test sanitize -DKOV_SANITIZE=ON

# A user's plain Release build with the other compiler: it must build
# (tests included) on clang as on GCC. Built only; the GCC builds run the
# tests.
phase "clang Release build"
rm -rf build/test-clang
CC=clang CXX=clang++ cmake -S . -B build/test-clang -G Ninja -DKOV_WERROR=ON \
  -DCMAKE_BUILD_TYPE=Release -DKOV_BUILD_BENCH=OFF
cmake --build build/test-clang -j "$jobs"

# A checkout where root's home would have it (mode 0700: another user cannot
# reach it) and whose path has a blank, built outside its source tree with
# Debian's flags, as a package build gets them.
phase "copy below a 0700 directory, Debian's flags"
elsewhere=$(mktemp -d "${TMPDIR:-/tmp}/kovci.XXXXXX")
trap 'rm -rf "$elsewhere"' EXIT
mkdir "$elsewhere/a checkout" "$elsewhere/its build"
tar --exclude=./build --exclude='./build-*' -cf - . | tar -C "$elsewhere/a checkout" -xf -
(
  cd "$elsewhere/a checkout"
  cppflags=$(dpkg-buildflags --get CPPFLAGS)
  CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
    CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
    LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    cmake -S . -B "$elsewhere/its build" -G Ninja -DKOV_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOV_BUILD_BENCH=OFF
  cmake --build "$elsewhere/its build" -j "$jobs"
  ctest --test-dir "$elsewhere/its build" --output-on-failure -j "$jobs"
)
rm -rf "$elsewhere"

phase "Debian packages"
KOV_JOBS=$jobs bash tests/packaging_debian.sh .
phase "done"
