#!/usr/bin/env bash
# packaging_man_examples.sh PAGE TOOLS_DIR: runs the examples of a manual
# page, as root on an installed system would, and checks that what the page
# shows is what kovadmin prints.
#
# The examples are the literal blocks (.Bd -literal ... .Ed) of the page's
# EXAMPLES section, one story from the first block to the last. A line
# starting with "# " or "$ " is a command (a line ending in a backslash goes
# on in the next); every other line is output the command before it prints,
# and those lines must come out in that order (a page may leave a line out,
# and a block that shows no output checks only that its commands run). The
# commands run in one shell on a terminal (a pseudo-terminal of python3's),
# where every password prompt gets the same password, in the world the examples take for granted:
# an installed kovadmin whose password file is /var/lib/kovpasswd/kovpasswd,
# the Unix users alice ("Alice"), bob ("Bob Builder") and carol, $password
# set, new-passwords.txt giving alice and carol passwords, and userdel. That
# world lives below a scratch root R: kovadmin of TOOLS_DIR is given R's
# files, and R is taken out of what it prints.
#
# A page of section 5 shows files instead: each literal block of its
# EXAMPLES is a password file, which `kovadmin check` must find without a
# problem, given a Unix user of each account's name and uid.
set -euo pipefail
page=$(realpath "$1")
tools=$(realpath "$2")

if [[ "$page" == *.5 ]]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/kovmanex.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  awk -v dir="$work" '
    /^\.Sh / { examples = ($0 == ".Sh EXAMPLES"); next }
    examples && /^\.Bd -literal/ { n++; inside = 1; printf "" > (dir "/" n ".kovpasswd"); next }
    inside && /^\.Ed/ { inside = 0; next }
    inside { print > (dir "/" n ".kovpasswd") }' "$page"
  status=0
  n=0
  for file in "$work"/*.kovpasswd; do
    [ -e "$file" ] || break
    n=$((n + 1))
    chmod 600 "$file"
    awk -F: '!/^#/ && NF > 2 { print $1 ":x:" $2 ":" $2 "::/:/bin/sh" }' "$file" >"$work/passwd"
    if out=$("$tools/kovadmin" -o "unix passwd file = $work/passwd" -o "audit socket = $work/none" \
      -f "$file" -q check 2>&1 | grep -v 'kovadmin: audit'); [ -z "$out" ]; then
      echo "$(basename "$page") example $n: a file kovadmin check finds no problem in"
    else
      echo "$(basename "$page") example $n: kovadmin check finds problems:"
      sed 's/^/  /' <<<"$out"
      status=1
    fi
  done
  [ "$n" -gt 0 ] || { echo "$page has no example (.Bd -literal in .Sh EXAMPLES)" >&2; exit 1; }
  exit $status
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kovmanex.XXXXXX")
trap '[ -n "${KOV_KEEP:-}" ] || rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/var/lib/kovpasswd" "$root/etc" "$work/bin" "$work/cwd"
chmod 700 "$root/var/lib/kovpasswd"
cat >"$root/etc/passwd" <<'USERS'
root:x:0:0:root:/root:/bin/sh
nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin
alice:x:2001:2001:Alice:/home/alice:/bin/sh
bob:x:2002:2002:Bob Builder:/home/bob:/bin/sh
carol:x:2003:2003:Carol:/home/carol:/bin/sh
USERS
printf '%s\n' 'alice:Looking-glass2' 'carol:Marvel3' >"$work/cwd/new-passwords.txt"
printf '%s\n' "kov passwd file = $work/cwd/kovpasswd" "unix passwd file = $root/etc/passwd" \
  >"$work/cwd/kovadmin.conf"
# No audit records: a build machine may have no /dev/log, and the page's
# examples show no warning.
printf '#!/bin/sh\nexec %q -o %q -o %q -o %q "$@"\n' "$tools/kovadmin" \
  "kov passwd file = $root/var/lib/kovpasswd/kovpasswd" "unix passwd file = $root/etc/passwd" \
  "audit records = off" >"$work/bin/kovadmin"
chmod 755 "$work/bin/kovadmin"
# "-f ./kovpasswd" and "-s ./kovadmin.conf" name the test directory's own files.
printf '#!/bin/sh\nsed -i "/^$1:/d" %q\n' "$root/etc/passwd" >"$work/bin/userdel"
chmod 755 "$work/bin/userdel"

# The blocks of EXAMPLES, roff's \e as a backslash; block N's lines in
# $work/blocks/N.
mkdir "$work/blocks"
awk -v dir="$work/blocks" '
  /^\.Sh / { examples = ($0 == ".Sh EXAMPLES"); next }
  examples && /^\.Bd -literal/ { n++; inside = 1; printf "" > (dir "/" n); next }
  inside && /^\.Ed/ { inside = 0; next }
  inside { gsub(/\\e/, "\\"); print > (dir "/" n) }' "$page"
blocks=$(find "$work/blocks" -type f | wc -l)
if [ "$blocks" -eq 0 ]; then
  echo "$page has no example (.Bd -literal in .Sh EXAMPLES)" >&2
  exit 1
fi

# One script for the whole story; before each block's commands a marker line,
# so that each block's output is compared on its own.
{
  echo "cd $(printf %q "$work/cwd")"
  echo "export PATH=$(printf %q "$work/bin"):\$PATH password=Wonderland1"
  for n in $(seq "$blocks"); do
    echo "echo '=== block $n'"
    cmd=""
    while IFS= read -r line; do
      if [ -n "$cmd" ]; then
        cmd+=$'\n'$line
      elif [[ "$line" == '# '* || "$line" == '$ '* ]]; then
        cmd=${line#??}
      else
        continue
      fi
      if [[ "$cmd" != *\\ ]]; then
        printf '%s\n' "$cmd"
        cmd=""
      fi
    done <"$work/blocks/$n"
  done
} >"$work/story.sh"
# The terminal: a prompt that ends in "password:" gets the password, once the
# program has turned the echo off (it drops what was typed before).
python3 -c 'import os, pty, re, sys, termios, time
pid, fd = pty.fork()
if pid == 0:
    os.execvp("bash", ["bash", "--norc", "--noprofile", sys.argv[1]])
seen = b""
while True:
    try:
        data = os.read(fd, 4096)
    except OSError:
        break
    if not data:
        break
    sys.stdout.buffer.write(data)
    seen = (seen + data)[-100:]
    if re.search(rb"[Pp]assword: ?$", seen):
        for _ in range(500):
            if not termios.tcgetattr(fd)[3] & termios.ECHO:
                break
            time.sleep(0.01)
        os.write(fd, b"Wonderland1\n")
        seen = b""
os.waitpid(pid, 0)' "$work/story.sh" | tr -d '\r' | sed -e "s|$root||g" -e 's/ *$//' >"$work/actual" || true

status=0
for n in $(seq "$blocks"); do
  sed -n "/^=== block $n\$/,/^=== block $((n + 1))\$/p" "$work/actual" >"$work/actual.$n"
  missing=$(awk '
    NR == FNR { if ($0 !~ /^[#$] / && $0 !~ /^ / && $0 != "") want[++n] = $0; next }
    i < n && $0 == want[i + 1] { i++ }
    END { for (j = i + 1; j <= n; j++) print want[j] }' "$work/blocks/$n" "$work/actual.$n")
  if [ -n "$missing" ]; then
    echo "$(basename "$page") example $n: not printed (in this order):"
    sed 's/^/  /' <<<"$missing"
    echo "what the commands printed:"
    sed 's/^/  | /' "$work/actual.$n"
    status=1
  else
    echo "$(basename "$page") example $n: as shown"
  fi
done
exit $status
