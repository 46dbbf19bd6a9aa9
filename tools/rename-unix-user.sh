#!/bin/sh
# rename-unix-user [--no-group] [--no-home] [--] OLD NEW
#
# Renames the Unix user OLD to NEW as useradd's usual layout wants it: the
# login (usermod -l), the user's own group of the same name (groupmod -n) and
# the home directory (usermod -d -m, /home/OLD to /home/NEW). kovadmin rename
# runs it through the "rename user script" setting, after the account's new
# line is written; a non-zero exit makes kovadmin undo that line, so this
# script exits 0 only when the Unix user has its new name.
#
# It refuses rather than guesses: every step's precondition is checked before
# the first change, and when one fails nothing is changed and the message says
# which, and which flag leaves that step out.
#   group: a group named OLD is OLD's primary group, no other user has it as
#          primary group or lists it, and no group NEW exists;
#   home:  OLD's home is exactly <home base>/OLD (useradd -D's HOME), it is a
#          directory, and <home base>/NEW does not exist.
# The names come from kovadmin, which has refused names no Unix user could
# carry; they are still only ever data here: quoted, and after "--".
set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
me=rename-unix-user

usage() {
  echo "usage: $me [--no-group] [--no-home] [--] OLD NEW" >&2
  exit 2
}
refuse() {
  echo "$me: $*; nothing changed" >&2
  exit 1
}
fail() {
  echo "$me: $*" >&2
  exit 1
}

do_group=yes
do_home=yes
while [ $# -gt 0 ]; do
  case $1 in
    --no-group) do_group=no ;;
    --no-home) do_home=no ;;
    --help)
      echo "usage: $me [--no-group] [--no-home] [--] OLD NEW"
      echo "Renames the Unix user OLD to NEW, its group OLD and its home <home base>/OLD."
      exit 0
      ;;
    --) shift; break ;;
    -*) echo "$me: unknown option '$1'" >&2; usage ;;
    *) break ;;
  esac
  shift
done
[ $# -eq 2 ] || usage
old=$1
new=$2
case $old$new in
  *:* | *"
"*) refuse "a name with ':' or a line break cannot be a Unix user's" ;;
esac
case $old in '' | -*) refuse "'$old' is not a user name" ;; esac
case $new in '' | -*) refuse "'$new' is not a user name" ;; esac

# The entry of `name` in the database `db` whose first field is exactly the
# name (getent would also take a number for an id), or nothing.
entry() {
  getent -- "$1" "$2" | N=$2 awk -F: '$1 "" == ENVIRON["N"] "" { print; exit }' || true
}
field() {
  printf '%s\n' "$1" | cut -d: -f"$2"
}

user=$(entry passwd "$old")
[ -n "$user" ] || refuse "there is no Unix user $old"
[ -z "$(entry passwd "$new")" ] || refuse "a Unix user $new exists already"
gid=$(field "$user" 4)
home=$(field "$user" 6)

if [ "$do_group" = yes ]; then
  group=$(entry group "$old")
  [ -n "$group" ] || refuse "there is no group $old to rename (--no-group leaves the groups alone)"
  [ "$(field "$group" 3)" = "$gid" ] ||
    refuse "the group $old is not the primary group of $old (--no-group leaves the groups alone)"
  others=$(field "$group" 4 | tr ',' '\n' | U=$old awk '$0 != "" && $0 != ENVIRON["U"] { print; exit }')
  [ -z "$others" ] ||
    refuse "the group $old has other members ($others) (--no-group leaves the groups alone)"
  sharer=$(getent passwd | U=$old G=$gid awk -F: '$4 == ENVIRON["G"] && $1 "" != ENVIRON["U"] "" { print $1; exit }')
  [ -z "$sharer" ] ||
    refuse "the group $old is the primary group of $sharer too (--no-group leaves the groups alone)"
  [ -z "$(entry group "$new")" ] ||
    refuse "a group $new exists already (--no-group leaves the groups alone)"
fi

if [ "$do_home" = yes ]; then
  base=$(useradd -D | sed -n 's/^HOME=//p')
  [ -n "$base" ] || refuse "useradd -D gives no home base (--no-home leaves the home alone)"
  [ "$home" = "$base/$old" ] ||
    refuse "the home of $old is $home, not $base/$old (--no-home leaves the home alone)"
  if [ ! -d "$home" ] || [ -L "$home" ]; then
    refuse "the home $home is not a directory (--no-home leaves the home alone)"
  fi
  if [ -e "$base/$new" ] || [ -L "$base/$new" ]; then
    refuse "$base/$new exists already (--no-home leaves the home alone)"
  fi
fi

# The user and its home in one usermod, so that they move together; then the
# group. A group that cannot be renamed after that undoes the first step, so
# that the script fails with the user as it was.
if [ "$do_home" = yes ]; then
  usermod -l "$new" -d "$base/$new" -m -- "$old" || fail "usermod failed"
  done_text="the Unix user $old to $new, its home $home to $base/$new"
else
  usermod -l "$new" -- "$old" || fail "usermod failed"
  done_text="the Unix user $old to $new"
fi
if [ "$do_group" = yes ]; then
  if ! groupmod -n "$new" -- "$old"; then
    if [ "$do_home" = yes ]; then
      undo() { usermod -l "$old" -d "$home" -m -- "$new"; }
    else
      undo() { usermod -l "$old" -- "$new"; }
    fi
    if undo; then
      refuse "groupmod failed, and the Unix user was renamed back"
    fi
    fail "groupmod failed, and the Unix user $new could not be renamed back to $old"
  fi
  done_text="$done_text, its group $old to $new"
fi
echo "$me: renamed $done_text"
