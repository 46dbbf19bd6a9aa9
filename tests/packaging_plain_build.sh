#!/usr/bin/env bash
# packaging_plain_build.sh SOURCE TREE GENERATOR CC CXX: README's first
# source build, `cmake -S . -B build -G Ninja && cmake --build build`, on a
# machine without GoogleTest and Google Benchmark (simulated: CMake is told
# not to find them). The configure must succeed and say plainly what it
# leaves out and what brings it back, with no line that reads as an error;
# the build must give kovadmin and the module. An explicit -DKOV_BUILD_TESTS=ON
# or -DKOV_BUILD_BENCH=ON must then stop the configure, naming the package.
set -euo pipefail
src=$1 tree=$2 generator=$3 cc=$4 cxx=$5
without=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

rm -rf "$tree"
mkdir -p "$tree"
configure() {
  local dir=$1
  shift
  cmake -S "$src" -B "$dir" -G "$generator" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    "${without[@]}" "$@" >"$dir.log" 2>&1
}

if ! configure "$tree/plain"; then
  cat "$tree/plain.log"
  echo "FAIL: the plain configure failed without the test libraries"
  exit 1
fi
if alarming=$(grep -E -i 'failed|could not find|error|warning' "$tree/plain.log"); then
  fail "the configure output has lines that read as errors:"$'\n'"$alarming"
fi
for part in "the tests:KOV_BUILD_TESTS:libgtest-dev" "the benchmarks:KOV_BUILD_BENCH:libbenchmark-dev"; do
  IFS=: read -r what option package <<<"$part"
  grep -F "$what: left out" "$tree/plain.log" | grep -F -e "-D$option=ON" | grep -q -F "$package" ||
    fail "the configure does not say that $what are left out and how to get them ($option, $package)"
done

if ! cmake --build "$tree/plain" -j 2 >"$tree/build.log" 2>&1; then
  tail -30 "$tree/build.log"
  fail "the plain build failed"
fi
for built in tools/kovadmin passdb/kovpasswd.so; do
  [ -e "$tree/plain/$built" ] || fail "the plain build did not make $built"
done
[ -x "$tree/plain/tools/kovadmin" ] && ! "$tree/plain/tools/kovadmin" --help >/dev/null &&
  fail "the plain build's kovadmin --help fails"
[ -e "$tree/plain/tests" ] && fail "the plain build has a tests directory without GoogleTest"

# Asked for by name, a part whose library is missing stops the configure.
for part in "KOV_BUILD_TESTS:libgtest-dev" "KOV_BUILD_BENCH:libbenchmark-dev"; do
  IFS=: read -r option package <<<"$part"
  if configure "$tree/$option" -D"$option"=ON; then
    fail "-D$option=ON without its library configured"
  elif ! grep -q "CMake Error" "$tree/$option.log" || ! grep -q -F "$package" "$tree/$option.log"; then
    cat "$tree/$option.log"
    fail "-D$option=ON without its library does not stop with an error naming $package"
  fi
done

[ $status -eq 0 ] && echo "plain build without the test libraries: configured, built, explicit options refused"
exit $status
