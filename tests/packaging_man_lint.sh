#!/usr/bin/env bash
# packaging_man_lint.sh PAGE...: every manual page is clean under
# `mandoc -Tlint`: no error, no warning, no style message. One style message
# depends on the machine rather than the page, "referenced manual not found"
# (fcntl(2) where the C library's manual is not installed, or one of our own
# pages before it is installed); it is let through, and the references to our
# own pages are checked here instead: each must name one of the pages given.
set -euo pipefail
command -v mandoc >/dev/null || { echo "mandoc is not installed" >&2; exit 1; }

ours=" "
for page in "$@"; do
  ours+="$(basename "$page") "
done

status=0
for page in "$@"; do
  out=$(mandoc -Tlint "$page" 2>&1) || true
  bad=$(printf '%s\n' "$out" | grep -v -e '^$' -e 'outdated mandoc.db' \
    -e 'STYLE: referenced manual not found' || true)
  while read -r name section; do
    if [[ "$ours" == *" $name."* && "$ours" != *" $name.$section "* ]]; then
      bad+=$'\n'"reference to $name($section): our page of that name has another section"
    fi
  done < <(sed -n 's/^\.Xr \([^ ]*\) \([0-9]\).*/\1 \2/p' "$page")
  bad=${bad#$'\n'}
  if [ -n "$bad" ]; then
    printf '%s: not clean\n%s\n' "$page" "$bad"
    status=1
  else
    echo "$page: clean"
  fi
done
exit $status
