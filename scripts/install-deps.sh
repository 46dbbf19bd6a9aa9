#!/usr/bin/env bash
# install-deps.sh [build] [test] [bench]: installs the Debian packages of the
# named lists, when any is missing (no argument: build). As root it runs
# apt-get; otherwise it prints the exact command to run and fails.
#
#   build  what builds kovadmin, libkovhost and the module (scripts/demo.sh)
#   test   what the tests, the fuzzers and the package checks need on top
#          (scripts/test.sh): GoogleTest, Google Benchmark, clang and its
#          fuzzer runtime, python3, mandoc, and for the Debian packages
#          dpkg-dev (dpkg-buildflags, dpkg-buildpackage), debhelper, file,
#          lintian and xz-utils (the orig tarball), and passwd (useradd,
#          usermod, groupmod: the shipped rename script's tests)
#   bench  what bench/run.sh and bench/peers.sh need on top of build: Google
#          Benchmark, the report and the plot, the peers they time (htpasswd,
#          shadow-utils, mawk), GNU time and valgrind
set -euo pipefail

build=(cmake ninja-build g++ pkg-config nettle-dev libattr1-dev)
test=(googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev python3
  mandoc dpkg-dev debhelper file lintian xz-utils passwd)
bench=(libbenchmark-dev gnuplot-nox python3 apache2-utils passwd mawk time valgrind)

[ $# -gt 0 ] || set -- build
packages=()
for list in "$@"; do
  case "$list" in
    build) packages+=("${build[@]}") ;;
    test) packages+=("${test[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    *)
      echo "install-deps.sh: unknown list '$list' (build, test or bench)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    [[ " ${missing[*]} " == *" $p "* ]] || missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "kovpasswd needs these packages: ${missing[*]}" >&2
  echo "Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
