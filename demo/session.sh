#!/usr/bin/env bash
# demo/session.sh KOVADMIN DIR: the kovadmin session of the demo, run by
# KOVADMIN on DIR, a fresh copy of this directory (scripts/demo.sh builds
# kovadmin and makes the copy). It points the copy's settings at the copy,
# then prints each command as a user would type it before its output. It
# exits 0 when every command ended as the demo expects.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: session.sh KOVADMIN DIR" >&2
  exit 2
fi
bin=$1
work=$2
case "$work" in
  *"'"* | *$'\n'*)
    echo "session.sh: the directory $work has a quote or a line break in its path" >&2
    exit 1
    ;;
esac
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
# A command that is meant to fail with exit status `expected`: shows its
# message and its exit status, and ends the demo when the status is another.
expect_status() {
  local expected=$1 rc=$2
  echo "(exit status $rc)"
  if [ "$rc" != "$expected" ]; then
    echo "session.sh: the exit status should have been $expected" >&2
    exit 1
  fi
}
run_failing() {
  local expected=$1 rc=0
  shift
  printf '\n$ kovadmin %s\n' "$*"
  kovadmin "$@" || rc=$?
  expect_status "$expected" "$rc"
}
run_failing_with_password() {
  local expected=$1 password=$2 rc=0
  shift 2
  printf '\n$ echo %s | kovadmin %s\n' "$password" "$*"
  printf '%s\n' "$password" | kovadmin "$@" || rc=$?
  expect_status "$expected" "$rc"
}
# Lines on standard input, shown as the printf that makes them.
run_failing_with_lines() {
  local expected=$1 lines=$2 rc=0
  shift 2
  printf "\n\$ printf '%s' | kovadmin %s\n" "${lines//$'\n'/\\n}" "$*"
  printf '%s' "$lines" | kovadmin "$@" || rc=$?
  expect_status "$expected" "$rc"
}

echo
echo "=== the demo: kovadmin below is $bin -s $work/kovadmin.conf ==="
echo "Unix users of the demo ($work/passwd):"
cut -d: -f1,3,5 "$work/passwd" | sed 's/^/  /'

run_failing 1 list
run init
run_with_password 'Wonderland1' add alice --password-stdin
run_with_password 'CanWeFixIt' add bob --password-stdin
run_with_password 'Captain42' add carol --password-stdin
run_failing 4 add dave --password-stdin </dev/null
run_failing_with_password 5 'again' add alice --password-stdin
run list
run show alice
# bob is Unix uid 2002: RID 1000 + 2 * 2002 = 5004 in the demo's domain.
run show --sid S-1-5-21-1000-2000-3000-5004
run_with_password 'Wonderland1' verify alice --password-stdin
run_failing_with_password 1 'wonderland1' verify alice --password-stdin
# dave is no Unix user: his row fails, and the import goes on.
run_failing_with_lines 1 $'alice:LookingGlass7\ndave:Secret99\n' import --update
run_with_password 'LookingGlass7' verify alice --password-stdin
run set bob --disable
run list --flags D
run rename carol carla
run show carla --json
run check

# The Unix user bob goes, as userdel would take him; his account stays until
# it is deleted.
printf "\n\$ sed -i '/^bob:/d' %s   # bob leaves the Unix users\n" "$work/passwd"
sed -i '/^bob:/d' "$work/passwd"
run_failing 1 check
run delete bob
run check
run list
run list --json

echo
echo "The password file now (name, uid, flags, last change; the hash fields left out):"
grep -v '^#' "$work/kovpasswd" | cut -d: -f1,2,5,6 | sed 's/^/  /'
