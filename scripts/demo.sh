#!/usr/bin/env bash
# A short kovadmin session on a fresh copy of the bundled demo directory:
# installs what is missing to build kovadmin (no test tools), builds kovadmin
# and the module into build/demo, copies demo/ to a new temporary directory,
# points its settings at the copy, and runs each command after printing it.
# KOVDEMO_KEEP=1 keeps the copy.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh build

echo "=== building kovadmin and the module into build/demo ==="
cmake -S . -B build/demo -G Ninja -DKOV_BUILD_TESTS=OFF -DKOV_BUILD_BENCH=OFF >/dev/null
cmake --build build/demo --target kovadmin kovpasswd
bin="$(pwd)/build/demo/tools/kovadmin"

work="$(mktemp -d "${TMPDIR:-/tmp}/kovdemo.XXXXXX")"
if [ "${KOVDEMO_KEEP:-0}" = 1 ]; then
  trap 'echo; echo "the demo directory stays in $work"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
case "$work" in
  *"'"* | *$'\n'*)
    echo "demo.sh: the temporary directory $work has a quote or a line break in its path" >&2
    exit 1
    ;;
esac
cp -R demo/. "$work/"
chmod 600 "$work/kovpasswd"
# The settings name the files of the copy; escape what sed's replacement would
# otherwise interpret.
escaped="$(printf '%s' "$work" | sed 's/[\\&|]/\\&/g')"
sed -i "s|@DEMO@|$escaped|g" "$work/kovadmin.conf"

kovadmin() { "$bin" -s "$work/kovadmin.conf" "$@"; }

# Prints a command as a user would type it, then runs it.
run() {
  printf '\n$ kovadmin %s\n' "$*"
  kovadmin "$@"
}
run_with_password() {
  local password=$1
  shift
  printf '\n$ echo %s | kovadmin %s\n' "$password" "$*"
  printf '%s\n' "$password" | kovadmin "$@"
}
# A command that is meant to fail: show its message and exit status.
run_failing() {
  printf '\n$ kovadmin %s\n' "$*"
  local rc=0
  kovadmin "$@" || rc=$?
  echo "(exit status $rc)"
}
run_failing_with_password() {
  local password=$1 rc=0
  shift
  printf '\n$ echo %s | kovadmin %s\n' "$password" "$*"
  printf '%s\n' "$password" | kovadmin "$@" || rc=$?
  echo "(exit status $rc)"
}

echo
echo "=== the demo: kovadmin below is $bin -s $work/kovadmin.conf ==="
echo "Unix users of the demo ($work/passwd):"
cut -d: -f1,3,5 "$work/passwd" | sed 's/^/  /'

run_with_password 'Wonderland1' add alice --password-stdin
run_with_password 'CanWeFixIt' add bob --password-stdin
run_with_password 'Captain42' add carol --password-stdin
run_failing add dave --password-stdin </dev/null
run_failing_with_password 'again' add alice --password-stdin
run list
run show alice
# bob is Unix uid 2002: RID 1000 + 2 * 2002 = 5004 in the demo's domain.
run show --sid S-1-5-21-1000-2000-3000-5004
run set bob --disable
run list --flags D
run rename carol carla
run show carla --json
run delete bob
run list
run list --json

echo
echo "The password file now (hash fields left out):"
grep -v '^#' "$work/kovpasswd" | cut -d: -f1,2,5,6 | sed 's/^/  /'
