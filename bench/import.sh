#!/usr/bin/env bash
# Times kovadmin import of R rows into a file of N accounts (half the rows
# new passwords of existing accounts, half new accounts), against the row
# path it replaced (one lookup and one change per row; a shim takes the
# backend's one call away) and against the floor of one scan and one
# replacement of the file (kovfloor copy: the scan, the copy in 64 KiB
# pieces, fsync, rename, fsync of the directory). Writes
# bench/results/import.md.
#
#   bash bench/import.sh                         # N = 1000000, R = 10000
#   KOVIMPORT_N=100000 KOVIMPORT_R=1000 bash bench/import.sh
#   KOVIMPORT_BEFORE_ROWS=300 bash bench/import.sh   # rows the row path is timed on
#
# The row path is timed on KOVIMPORT_BEFORE_ROWS rows of the same kind and
# its per-row time given for R rows: at N = 1M it takes minutes per thousand.
set -euo pipefail
cd "$(dirname "$0")/.."

n=${KOVIMPORT_N:-1000000}
r=${KOVIMPORT_R:-10000}
before_rows=${KOVIMPORT_BEFORE_ROWS:-300}
reps=${KOVIMPORT_REPS:-3}
build=build/rel
work=$(mktemp -d "${TMPDIR:-/tmp}/kovimport.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j 3 --target kovadmin kovpasswd >/dev/null
cc -O2 -o "$work/kovfloor" bench/kovfloor.c
c++ -O2 -shared -fPIC -o "$work/noimport.so" tests/helpers/host_noimport_shim.cpp -ldl

python3 - "$work" "$n" "$r" "$before_rows" <<'EOF'
import random, sys
work, n, r, before = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
random.seed(7)
with open(f"{work}/kp", "w") as kp, open(f"{work}/passwd", "w") as pw:
    for i in range(n):
        uid = 10000 + i
        kp.write(f"u{i}:{uid}:{'X' * 32}:{i:032X}:[U          ]:LCT-5F000000:\n")
        pw.write(f"u{i}:x:{uid}:{uid}::/home/u{i}:/bin/sh\n")
    for j in range(r):
        uid = 10000 + n + j
        pw.write(f"a{j}:x:{uid}:{uid}::/home/a{j}:/bin/sh\n")
def rows(count):
    out = []
    for k in range(count):
        if k % 2 == 0:
            out.append(f"u{random.randrange(n)}:pw-{k}\n")
        else:
            out.append(f"a{k // 2}:pw-{k}\n")
    return "".join(out)
all_rows = rows(r)
open(f"{work}/rows", "w").write(all_rows)
open(f"{work}/rows-before", "w").write(rows(before))
open(f"{work}/one-row", "w").write(all_rows.splitlines(True)[1])
# The Unix users of the rows alone: what the import costs without the host's
# index of a Unix users file of N entries.
names = set(line.split(":")[0] for line in all_rows.splitlines())
with open(f"{work}/passwd") as pw, open(f"{work}/passwd-rows", "w") as out:
    out.writelines(line for line in pw if line.split(":")[0] in names)
EOF
cat >"$work/conf" <<EOF
kov passwd file = $work/kp.run
unix passwd file = $work/passwd
domain sid = S-1-5-21-1000-2000-3000
audit socket = $work/no-audit-socket
EOF
sed "s#$work/passwd\$#$work/passwd-rows#" "$work/conf" >"$work/conf-rows"
kovadmin="$build/tools/kovadmin"
last=$(tail -n 1 "$work/kp" | cut -d: -f1)

# Seconds of one run of "$@" on a fresh copy of the file.
timed() {
  cp "$work/kp" "$work/kp.run"
  chmod 600 "$work/kp.run"
  sync "$work/kp.run"
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

after=$(for _ in $(seq "$reps"); do
  timed sh -c "\"$kovadmin\" -s \"$work/conf\" import --update < \"$work/rows\""
done | median)
rows_only=$(for _ in $(seq "$reps"); do
  timed sh -c "\"$kovadmin\" -s \"$work/conf-rows\" import --update < \"$work/rows\""
done | median)
one=$(for _ in $(seq "$reps"); do
  timed sh -c "\"$kovadmin\" -s \"$work/conf-rows\" import --update < \"$work/one-row\""
done | median)
floor=$(for _ in $(seq "$reps"); do
  timed "$work/kovfloor" copy "$work/kp.run" "$last"
done | median)
before=$(timed sh -c "LD_PRELOAD=\"$work/noimport.so\" \"$kovadmin\" -s \"$work/conf\" import --update < \"$work/rows-before\"")
before_r=$(echo "$before / $before_rows * $r" | bc -l)
size=$(stat -c %s "$work/kp")

{
  echo "# kovadmin import: $r rows into $n accounts ($(date -u +%Y-%m-%d' '%H:%M) UTC)"
  echo
  echo "File $size bytes; half the rows new passwords of existing accounts, half new accounts;"
  echo "medians of $reps runs on a fresh copy of the file; Release build."
  echo
  echo "| | seconds | against the floor |"
  echo "|---|---:|---:|"
  printf '| one scan + one replacement (kovfloor copy) | %.3f | 1.0x |\n' "$floor"
  printf '| import, one pass (now) | %.3f | %.1fx |\n' "$after" "$(echo "$after / $floor" | bc -l)"
  printf '| ... the Unix users file holding the rows'"'"' users only | %.3f | %.1fx |\n' \
    "$rows_only" "$(echo "$rows_only / $floor" | bc -l)"
  printf '| ... one row (that file; the fixed cost) | %.3f | %.1fx |\n' \
    "$one" "$(echo "$one / $floor" | bc -l)"
  printf '| import, row by row (before; %s rows timed, times %g) | %.1f | %.0fx |\n' \
    "$before_rows" "$(echo "$r / $before_rows" | bc -l)" "$before_r" \
    "$(echo "$before_r / $floor" | bc -l)"
} | tee bench/results/import.md
