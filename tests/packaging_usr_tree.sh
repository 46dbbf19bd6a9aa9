#!/usr/bin/env bash
# packaging_usr_tree.sh SOURCE TREE GENERATOR BUILD_TYPE CC CXX SANITIZE:
# configures and builds in TREE what gets installed (no tests, no
# benchmarks), for the prefix /usr, with the compilers and build type of the
# build tree that runs the tests. The install test uses it when
# that build tree is configured for another prefix; scripts/test.sh
# configures its trees for /usr, so there this is not needed.
set -euo pipefail
src=$1 tree=$2 generator=$3 build_type=$4 cc=$5 cxx=$6 sanitize=$7
cmake -S "$src" -B "$tree" -G "$generator" -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DKOV_SANITIZE="$sanitize" -DKOV_BUILD_TESTS=OFF -DKOV_BUILD_BENCH=OFF >/dev/null
cmake --build "$tree" | tail -1
echo "built $tree for the prefix /usr"
