#!/usr/bin/env bash
# The kill harness over every change it knows (passwd, set, add), with the
# changed bytes across a 4096-aligned offset and within one block, on the
# file system of each directory given (default: /dev/shm, a tmpfs, and
# ${TMPDIR:-/tmp}). Each run kills KILLS changes at random moments and fails
# when a file is left that is neither the old nor the new one, byte for byte.
#
#   tests/kill_harness.sh build/dev/tests/rel_kill 25              # ctest's short run
#   tests/kill_harness.sh build/dev/tests/rel_kill 2500 /dev/shm /work   # a long one
#
# Prints one line of counts per run and a total.
set -euo pipefail

bin=$1
kills=$2
shift 2
dirs=("$@")
if [ ${#dirs[@]} -eq 0 ]; then
  dirs=(/dev/shm "${TMPDIR:-/tmp}")
fi

work=()
cleanup() { [ ${#work[@]} -eq 0 ] || rm -rf "${work[@]}"; }
trap cleanup EXIT

status=0
runs=0
seed=1
for dir in "${dirs[@]}"; do
  if [ ! -d "$dir" ] || [ ! -w "$dir" ]; then
    echo "kill_harness: $dir is not a writable directory, skipped"
    continue
  fi
  w=$(mktemp -d "$dir/kovkill.XXXXXX")
  work+=("$w")
  fs=$(stat -f -c %T "$w")
  for kind in passwd set add; do
    for place in within cross; do
      seed=$((seed + 1))
      echo -n "[$fs] "
      "$bin" "$w" "$kind" "$place" "$kills" "$seed" || status=1
      runs=$((runs + 1))
    done
  done
done
echo "kill_harness: $runs runs of $kills kills, $([ $status -eq 0 ] && echo "every file old or new" || echo "FILES TORN")"
exit $status
