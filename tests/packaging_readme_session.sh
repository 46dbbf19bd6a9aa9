#!/usr/bin/env bash
# packaging_readme_session.sh README TOOLS_DIR DEMO_DIR: runs the example
# session of README exactly as written and compares what it prints with what
# README shows.
#
# The session is the code block between the lines `<!-- session: begin -->`
# and `<!-- session: end -->`. A line starting with `$ ` is a command, a
# line starting with `> ` continues it (as the shell's second prompt shows it);
# every other line is output of the command before it (standard output and
# standard error together). The commands run one after another in one shell,
# in a new directory holding a copy of the demo's files (passwd,
# rename-user.sh), with kovadmin of TOOLS_DIR first on PATH.
set -euo pipefail
readme=$(realpath "$1")
tools=$(realpath "$2")
demo=$(realpath "$3")

work=$(mktemp -d "${TMPDIR:-/tmp}/kovreadme.XXXXXX")
trap '[ -n "${KOV_KEEP:-}" ] || rm -rf "$work"' EXIT

sed -n '/^<!-- session: begin -->$/,/^<!-- session: end -->$/p' "$readme" |
  sed -e '1d' -e '$d' | grep -v '^```' >"$work/expected" || true
if ! grep -q '^\$ ' "$work/expected"; then
  echo "README has no session between <!-- session: begin --> and <!-- session: end -->" >&2
  exit 1
fi

# The script that prints each command as README shows it, then runs it.
{
  echo 'exec 2>&1'
  cmd=""
  shown=()
  flush() {
    local text
    if [ -n "$cmd" ]; then
      for text in "${shown[@]}"; do
        printf 'printf "%%s\\n" %q\n' "$text"
      done
      printf '%s\n' "$cmd"
    fi
    cmd=""
    shown=()
  }
  while IFS= read -r line; do
    case "$line" in
      '$ '*)
        flush
        cmd=${line#\$ }
        shown=("$line")
        ;;
      '> '*)
        cmd+=$'\n'${line#> }
        shown+=("$line")
        ;;
    esac
  done <"$work/expected"
  flush
} >"$work/session.sh"

mkdir "$work/run"
cp "$demo/passwd" "$demo/rename-user.sh" "$work/run/"
# The audit records go to a socket of the session's own, as on a system with a
# syslog daemon: a build machine may have no /dev/log, and kovadmin warns when
# a record cannot be sent, which README's session does not show.
python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
open(sys.argv[2], "w").close()
while True:
    s.recv(4096)' "$work/audit.sock" "$work/audit.ready" &
receiver=$!
trap 'kill "$receiver" 2>/dev/null; [ -n "${KOV_KEEP:-}" ] || rm -rf "$work"' EXIT
for _ in $(seq 500); do [ -e "$work/audit.ready" ] && break; sleep 0.01; done
# The settings of the session cannot name that socket (README's session writes
# its own), so kovadmin on the session's PATH is a wrapper that names it for
# every run; an override is taken whatever the settings file says.
mkdir "$work/bin"
printf '#!/bin/sh\nexec %q -o %q "$@"\n' "$tools/kovadmin" "audit socket=$work/audit.sock" \
  >"$work/bin/kovadmin"
chmod 755 "$work/bin/kovadmin"
(cd "$work/run" && PATH="$work/bin:$PATH" bash --norc --noprofile "$work/session.sh") \
  >"$work/actual" || true

if diff -u "$work/expected" "$work/actual"; then
  echo "README session: $(grep -c '^\$ ' "$work/expected") commands, output as shown"
else
  echo "README session: the output differs from README (- README, + actual)"
  exit 1
fi
