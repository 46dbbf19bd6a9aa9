#!/usr/bin/env bash
# Times whole kovadmin commands against htpasswd, shadow-utils and awk, against
# plain C floors built here from bench/kovfloor.c and against the physical
# limit (bench/peers.py says what runs against what), counts the instructions
# of the module's scan against a memchr floor with callgrind, and writes
# bench/results/peers.md (tables) and bench/results/peers.png (time against
# N, log-log).
#
#   bash bench/peers.sh                      # N = 1000, 10000, 100000
#   bash bench/peers.sh --long               # and N = 1000000 (about 30 min)
#   KOVPEERS_REPS=5 bash bench/peers.sh      # fewer rounds (default 11)
#   KOVPEERS_SIZES=1000,10000 bash bench/peers.sh
#   KOVPEERS_NAME=peers-before bash bench/peers.sh   # bench/results/peers-before.*
#   KOVPEERS_CALLGRIND=0 bash bench/peers.sh         # no instruction counts
#   KOVPEERS_GROUPS=delete,list bash bench/peers.sh  # only these groups, no plot
#
# Installs the Debian packages it needs when missing, builds kovadmin, the
# module and kovbench_scan in Release under build/peers, and keeps the
# generated files in build/peers/data while it runs.
set -euo pipefail
cd "$(dirname "$0")/.."

sizes=${KOVPEERS_SIZES:-1000,10000,100000}
if [ "${1:-}" = --long ]; then
  sizes=${KOVPEERS_SIZES:-1000,10000,100000,1000000}
  shift
fi
if [ $# -gt 0 ]; then
  echo "usage: bash bench/peers.sh [--long]" >&2
  exit 2
fi
reps=${KOVPEERS_REPS:-11}
name=${KOVPEERS_NAME:-peers}
build=build/peers
data=$build/data
raw=$build/results
results=bench/results

bash scripts/install-deps.sh build bench
if [ "$(id -u)" -ne 0 ]; then
  echo "peers.sh: useradd, userdel, chpasswd and passwd -R need root" >&2
  exit 1
fi

# GCC 12 at -O3 sees an overlapping memcpy in some std::string concatenations
# that cannot overlap (a known false positive of -Wrestrict); it stays a
# warning here so that the optimised build goes through.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOV_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  -DKOV_SANITIZE=OFF -DCMAKE_CXX_FLAGS=-Wno-error=restrict >/dev/null
cmake --build "$build" -j 6 --target kovadmin kovpasswd kovbench_scan

rm -rf "$data" "$raw"
mkdir -p "$data" "$raw" "$results"
trap 'rm -rf "$data"' EXIT
cc -O2 -o "$build/kovfloor" bench/kovfloor.c
cc -O2 -o "$build/empty" bench/empty.c
c++ -O2 -Wl,--no-as-needed -o "$build/empty_cxx" bench/empty_cxx.cpp

python3 bench/peers.py --build "$build" --data "$data" --floor "$build/kovfloor" \
  --empty "$build/empty" --sizes "$sizes" --reps "$reps" \
  --callgrind "${KOVPEERS_CALLGRIND:-1}" --groups "${KOVPEERS_GROUPS:-}" --md "$results/$name.md" --dat "$raw/peers.dat" \
  --raw "$raw/peers.json" --plot-args "$raw/plot.args"
if [ -n "${KOVPEERS_GROUPS:-}" ]; then
  echo "wrote $results/$name.md"
  exit 0
fi
gnuplot -e "datafile='$raw/peers.dat'; outfile='$results/$name.png'; $(cat "$raw/plot.args")" \
  bench/peers.gp
echo "wrote $results/$name.md and $results/$name.png"
