#!/usr/bin/env bash
# packaging_readme_session.sh README TOOLS_DIR DEMO_DIR: runs every example
# session of README exactly as written and compares what it prints with what
# README shows.
#
# A session is a code block between the lines `<!-- session: begin -->` and
# `<!-- session: end -->`; README may hold any number of them (README's first
# lines say so too). A line starting with `$ ` is a command, a line starting
# with `> ` continues it (as the shell's second prompt shows it); every other
# line is output of the command before it (standard output and standard
# error together). The commands of one session run one after another in one
# shell, in a new directory of that session's own holding a copy of the
# demo's files (passwd, rename-user.sh), with kovadmin of TOOLS_DIR first on
# PATH; a session starts from nothing, so it shows its own settings file.
set -euo pipefail
readme=$(realpath "$1")
tools=$(realpath "$2")
demo=$(realpath "$3")

work=$(mktemp -d "${TMPDIR:-/tmp}/kovreadme.XXXXXX")
trap '[ -n "${KOV_KEEP:-}" ] || rm -rf "$work"' EXIT

# Session N's lines (fences left out) go to $work/N/expected.
awk -v work="$work" '
  $0 == "<!-- session: begin -->" { n++; inside = 1; system("mkdir -p \"" work "/" n "\""); next }
  $0 == "<!-- session: end -->" { inside = 0; next }
  inside && !/^```/ { print > (work "/" n "/expected") }' "$readme"
sessions=$(find "$work" -mindepth 1 -maxdepth 1 -type d | wc -l)
if [ "$sessions" -eq 0 ]; then
  echo "README has no session between <!-- session: begin --> and <!-- session: end -->" >&2
  exit 1
fi

# The script that prints each command as README shows it, then runs it.
script_of() {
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
  done <"$1"
  flush
}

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
status=0
for n in $(seq "$sessions"); do
  dir=$work/$n
  if ! grep -q '^\$ ' "$dir/expected" 2>/dev/null; then
    echo "README session $n: no command (a line starting with \$ )"
    status=1
    continue
  fi
  script_of "$dir/expected" >"$dir/session.sh"
  mkdir "$dir/run"
  cp "$demo/passwd" "$demo/rename-user.sh" "$dir/run/"
  (cd "$dir/run" && PATH="$work/bin:$PATH" bash --norc --noprofile "$dir/session.sh") \
    >"$dir/actual" || true
  if diff -u "$dir/expected" "$dir/actual"; then
    echo "README session $n: $(grep -c '^\$ ' "$dir/expected") commands, output as shown"
  else
    echo "README session $n: the output differs from README (- README, + actual)"
    status=1
  fi
done
exit $status
