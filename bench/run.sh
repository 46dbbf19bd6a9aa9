#!/usr/bin/env bash
# Runs the kovpasswd benchmarks and writes bench/results/latest.md (tables of
# times and ratios) and bench/results/latest.png (time against N, log-log).
#
#   bash bench/run.sh                      # N = 1000, 10000, 100000
#   KOVBENCH_SIZES=1000 bash bench/run.sh  # other sizes
#
# Extra arguments go to kovbench (for instance --benchmark_min_time=0.1).
# Builds in Release under build/bench; the generated files live in
# build/bench/data while it runs.
set -euo pipefail
cd "$(dirname "$0")/.."

sizes=${KOVBENCH_SIZES:-1000,10000,100000}
repetitions=${KOVBENCH_REPETITIONS:-5}
build=build/bench
data=$build/data
raw=$build/results
results=bench/results

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOV_BUILD_TESTS=OFF \
  -DKOV_SANITIZE=OFF >/dev/null
cmake --build "$build" --target kovbench kovbench_mem

rm -rf "$data" "$raw"
mkdir -p "$data" "$raw" "$results"
trap 'rm -rf "$data"' EXIT

"$build/bench/kovbench" --kov_sizes="$sizes" --kov_dir="$data" \
  --benchmark_repetitions="$repetitions" --benchmark_display_aggregates_only=true \
  --benchmark_context=kovbench.repetitions="$repetitions" \
  --benchmark_out="$raw/kovbench.json" --benchmark_out_format=json "$@"

mem=()
for n in ${sizes//,/ }; do
  "$build/bench/kovbench_mem" --n="$n" --kov_dir="$data" >"$raw/mem.$n.json"
  mem+=("$raw/mem.$n.json")
done

python3 bench/report.py --bench "$raw/kovbench.json" --mem "${mem[@]}" \
  --md "$results/latest.md" --dat "$raw/plot.dat"
ncol=$(head -1 "$raw/plot.dat" | wc -w)
nmod=$(head -1 "$raw/plot.dat" | grep -o 'module:' | wc -l)
gnuplot -e "datafile='$raw/plot.dat'; outfile='$results/latest.png'; ncol=$ncol; nmod=$nmod" \
  bench/plot.gp
echo "wrote $results/latest.md and $results/latest.png"
