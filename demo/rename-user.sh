#!/bin/sh
# rename-user.sh PASSWD OLD NEW: renames the Unix user OLD to NEW in the
# passwd(5) file PASSWD, as an administrator's rename script would.
#
# The backend runs it (setting "rename user script") after adding the account
# under NEW and before removing OLD; the backend's lookups need a Unix user of
# the account's name, so the Unix user must be renamed too. A non-zero exit
# makes the backend undo the rename. Only the name field is compared, and
# compared whole and as text, so renaming "al" never touches "alice".
set -eu
if [ $# -ne 3 ]; then
  echo "usage: rename-user.sh PASSWD OLD NEW" >&2
  exit 2
fi
passwd=$1
export OLD="$2" NEW="$3"

has_user() {
  U="$1" awk -F: '$1 "" == ENVIRON["U"] "" { found = 1 } END { exit !found }' "$passwd"
}
if ! has_user "$OLD"; then
  echo "rename-user.sh: no Unix user $OLD in $passwd" >&2
  exit 1
fi
if has_user "$NEW"; then
  echo "rename-user.sh: a Unix user $NEW exists already in $passwd" >&2
  exit 1
fi

# Write a new copy beside the file and move it into place, so that a reader
# sees the old file or the new one, never half of one.
tmp="$passwd.rename.$$"
trap 'rm -f "$tmp"' EXIT
awk -F: -v OFS=: '$1 "" == ENVIRON["OLD"] "" { $1 = ENVIRON["NEW"] } { print }' "$passwd" >"$tmp"
chmod --reference="$passwd" "$tmp"
mv "$tmp" "$passwd"
trap - EXIT
echo "rename-user.sh: renamed Unix user $OLD to $NEW in $passwd"
