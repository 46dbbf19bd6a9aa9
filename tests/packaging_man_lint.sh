#!/usr/bin/env bash
# packaging_man_lint.sh PAGE...: every manual page is clean under
# `mandoc -Tlint`: no error, no warning, no style message. One style message
# depends on the machine rather than the page, "referenced manual not found"
# (fcntl(2) where the C library's manual is not installed, or one of our own
# pages before it is installed); it is let through, and the references to our
# own pages are checked here instead: each must name one of the pages given.
# With --version V first, each page must also be headed as this project's, V
# its version: `.Os kovpasswd V`, and rendered by mandoc and by man(1)
# (groff), the footer names "kovpasswd V" and no line says "BSD" (groff
# before 1.23 puts "BSD" before the volume's name unless the page says
# otherwise).
set -euo pipefail
command -v mandoc >/dev/null || { echo "mandoc is not installed" >&2; exit 1; }
version=""
if [ "${1:-}" = --version ]; then
  version=$2
  shift 2
fi

ours=" "
for page in "$@"; do
  ours+="$(basename "$page") "
done

status=0
for page in "$@"; do
  out=$(mandoc -Tlint "$page" 2>&1) || true
  bad=$(printf '%s\n' "$out" | grep -v -e '^$' -e 'outdated mandoc.db' \
    -e 'STYLE: referenced manual not found' || true)
  # mandoc asks a page of an operating system's own to leave .Os empty (the
  # system fills it in); mdoc(7) has a page of another package name the
  # package and its version there, as ours do: that one message is let
  # through, for the name and version checked below.
  if [ -n "$version" ]; then
    bad=$(printf '%s\n' "$bad" |
      grep -v -F "STYLE: operating system explicitly specified: Os kovpasswd " || true)
  fi
  while read -r name section; do
    if [[ "$ours" == *" $name."* && "$ours" != *" $name.$section "* ]]; then
      bad+=$'\n'"reference to $name($section): our page of that name has another section"
    fi
  done < <(sed -n 's/^\.Xr \([^ ]*\) \([0-9]\).*/\1 \2/p' "$page")
  if [ -n "$version" ]; then
    grep -q -x -F ".Os kovpasswd $version" "$page" ||
      bad+=$'\n'"no line .Os kovpasswd $version (the CMake project's version)"
    renderers=("mandoc -Tascii")
    command -v man >/dev/null && renderers+=("man -l")
    for renderer in "${renderers[@]}"; do
      shown=$(MANWIDTH=80 $renderer "$page" 2>/dev/null | col -bx) || true
      grep -q 'BSD' <<<"$shown" && bad+=$'\n'"$renderer shows \"BSD\": $(grep -m1 BSD <<<"$shown")"
      [[ "$(grep -v '^ *$' <<<"$shown" | tail -1)" == "kovpasswd $version "* ]] ||
        bad+=$'\n'"$renderer's footer does not name kovpasswd $version"
    done
  fi
  bad=${bad#$'\n'}
  if [ -n "$bad" ]; then
    printf '%s: not clean\n%s\n' "$page" "$bad"
    status=1
  else
    echo "$page: clean"
  fi
done
exit $status
