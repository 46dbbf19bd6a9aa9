#!/usr/bin/env bash
# rename_unix_user.sh SCRIPT KOVADMIN: the shipped rename script with the real
# useradd, usermod and groupmod, and kovadmin rename through it.
#
# Each case runs in a private mount namespace of its own, where /etc and /var
# are overlays whose upper layers are this test's (the system's users, groups
# and logs are only read) and /home is a fresh tmpfs: the cases make and
# rename users there, and nothing of it outlives the namespace. Needs root
# and mount namespaces; else it says why it is skipped (exit 77).
set -euo pipefail
script=$(realpath "$1")
kovadmin=$(realpath "$2")

if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  echo "SKIP: the rename script's cases need root and a mount namespace"
  exit 77
fi
for tool in useradd usermod groupmod getent; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kovrenameuser.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0

# run_case NAME BODY: BODY (bash) in a fresh namespace; SCRIPT, KOVADMIN and
# CASE (a directory of the case's own) are set, `sh` runs the script, and the
# helpers below are defined. The case fails when BODY exits non-zero.
run_case() {
  local name=$1 body=$2 dir=$work/$1
  mkdir -p "$dir"/{etc.up,etc.wd,var.up,var.wd}
  cat >"$dir/case.sh" <<PRELUDE
set -euo pipefail
CASE='$dir' SCRIPT='$script' KOVADMIN='$kovadmin'
mount --make-rprivate /
mount -t overlay overlay -o "lowerdir=/etc,upperdir=\$CASE/etc.up,workdir=\$CASE/etc.wd" /etc
mount -t overlay overlay -o "lowerdir=/var,upperdir=\$CASE/var.up,workdir=\$CASE/var.wd" /var
mount -t tmpfs -o mode=0755 tmpfs /home
# What a check compares before and after: the users, groups and homes.
state() { cat /etc/passwd /etc/group /etc/shadow /etc/gshadow; ls -la /home; }
# expect_refusal WORDS ARGS...: the script exits 1 with WORDS in its message
# and changes nothing.
expect_refusal() {
  local words=\$1 before out
  shift
  before=\$(state)
  if out=\$(sh "\$SCRIPT" "\$@" 2>&1); then
    echo "the script took: \$*: \$out"
    return 1
  fi
  [[ "\$out" == *"\$words"*"; nothing changed" ]] || { echo "message: \$out"; return 1; }
  [ "\$(state)" = "\$before" ] || { echo "changed by the refused \$*"; return 1; }
}
PRELUDE
  printf '%s\n' "$body" >>"$dir/case.sh"
  local out
  if out=$(unshare -m bash "$dir/case.sh" 2>&1); then
    echo "ok: $name"
  else
    echo "$out"
    echo "FAIL: $name"
    status=1
  fi
}

# useradd's usual layout: the user, its group of the same name and its home
# all take the new name; uid, gid and the home's contents stay.
run_case renames_user_group_and_home '
useradd -m -c "Bob Builder" bob
echo plans >/home/bob/plans
uid=$(id -u bob) gid=$(id -g bob)
out=$(sh "$SCRIPT" bob robert)
[ "$out" = "rename-unix-user: renamed the Unix user bob to robert, its home /home/bob to /home/robert, its group bob to robert" ]
[ "$(getent passwd robert)" = "robert:x:$uid:$gid:Bob Builder:/home/robert:/bin/sh" ] || getent passwd robert
[ "$(getent group robert)" = "robert:x:$gid:" ]
! getent passwd bob && ! getent group bob
[ "$(cat /home/robert/plans)" = plans ] && [ ! -e /home/bob ]
[ "$(stat -c %U:%G /home/robert)" = robert:robert ]
grep -q "^robert:" /etc/shadow && grep -q "^robert:" /etc/gshadow
'

# Each step left out by its flag: the other steps still made.
run_case no_group_and_no_home '
useradd -m carol
useradd -m dave
sh "$SCRIPT" --no-group carol carla
[ "$(id -gn carla)" = carol ] && [ -d /home/carla ] && [ ! -e /home/carol ]
sh "$SCRIPT" --no-home -- dave david
[ "$(id -gn david)" = david ] && [ "$(getent passwd david | cut -d: -f6)" = /home/dave ]
[ -d /home/dave ] && [ ! -e /home/david ]
useradd -M -g users erin
sh "$SCRIPT" --no-group --no-home erin erina
[ "$(id -gn erina)" = users ] && ! getent passwd erin
'

# A step whose precondition fails refuses the whole rename before anything
# changes, and says which flag leaves that step out.
run_case refusals_change_nothing '
useradd -m bob
useradd -m robert2
useradd -m -g bob bobs_twin
expect_refusal "the group bob is the primary group of bobs_twin too (--no-group" bob rob
userdel -r bobs_twin 2>/dev/null
useradd -M frank
usermod -a -G bob frank
expect_refusal "the group bob has other members (frank) (--no-group" bob rob
gpasswd -d frank bob >/dev/null
expect_refusal "a Unix user robert2 exists already" bob robert2
groupadd rob
expect_refusal "a group rob exists already (--no-group" bob rob
groupdel rob
mkdir /home/rob
expect_refusal "/home/rob exists already (--no-home" bob rob
rmdir /home/rob
ln -s /tmp /home/rob
expect_refusal "/home/rob exists already (--no-home" bob rob
rm /home/rob
useradd -m -d /home/elsewhere/gina gina
expect_refusal "the home of gina is /home/elsewhere/gina, not /home/gina (--no-home" gina gin
useradd -M hank
expect_refusal "the home /home/hank is not a directory (--no-home" hank hanko
useradd -M -g users ivan
expect_refusal "there is no group ivan to rename (--no-group" --no-home ivan ivo
groupadd judy
useradd -m -g users judy
expect_refusal "the group judy is not the primary group of judy" judy judith
expect_refusal "there is no Unix user nosuch" nosuch other
expect_refusal "'"'"'-x'"'"' is not a user name" -- bob -x
sh "$SCRIPT" bob rob
'

# Names are data: a name that looks like an option, or holds shell syntax,
# reaches the tools as one word after "--" and is taken or refused as such.
run_case names_are_data '
useradd -m kate
out=$(sh "$SCRIPT" kate "k\$(touch $CASE/pwned)" 2>&1) || true
[ ! -e "$CASE/pwned" ] && getent passwd kate >/dev/null
out=$(sh "$SCRIPT" --bogus kate kat 2>&1) && exit 1
[[ "$out" == *"unknown option"* ]] && getent passwd kate >/dev/null
out=$(sh "$SCRIPT" kate 2>&1) && exit 1
[[ "$out" == usage:* ]]
'

# kovadmin rename with the script as the shipped settings set it: the
# account, the Unix user, its group and its home; and a refusal of the
# script makes kovadmin undo the account line.
run_case kovadmin_rename_through_the_script '
conf=$CASE/kovadmin.conf
printf "%s\n" "kov passwd file = $CASE/kovpasswd" "domain sid = S-1-5-21-1000-2000-3000" \
  "audit socket = $CASE/no-audit" "rename user script = /bin/sh \"$SCRIPT\" %uold %unew" >"$conf"
useradd -m -c "Larry Lamb" larry
useradd -m mike
useradd -m -g mike mikes_twin
"$KOVADMIN" -s "$conf" init >/dev/null 2>&1
printf "Pass-word1\n" | "$KOVADMIN" -s "$conf" add larry --password-stdin >/dev/null 2>&1
printf "Pass-word1\n" | "$KOVADMIN" -s "$conf" add mike --password-stdin >/dev/null 2>&1
out=$("$KOVADMIN" -s "$conf" rename larry lawrence 2>&1)
[[ "$out" == *"rename-unix-user: renamed the Unix user larry to lawrence, its home /home/larry to /home/lawrence, its group larry to lawrence"*"renamed larry to lawrence"* ]] || { echo "$out"; exit 1; }
"$KOVADMIN" -s "$conf" show lawrence | grep -q "Larry Lamb"
[ "$(id -gn lawrence)" = lawrence ] && [ -d /home/lawrence ] && ! getent passwd larry
printf "Pass-word1\n" | "$KOVADMIN" -s "$conf" verify lawrence --password-stdin >/dev/null 2>&1
before=$(cat "$CASE/kovpasswd")
if out=$("$KOVADMIN" -s "$conf" rename mike michael 2>&1); then echo "$out"; exit 1; fi
[[ "$out" == *"the group mike is the primary group of mikes_twin too"* ]] || { echo "$out"; exit 1; }
[ "$(cat "$CASE/kovpasswd")" = "$before" ] && getent passwd mike >/dev/null && [ -d /home/mike ]
'

[ $status -eq 0 ] && echo "rename script: all cases passed"
exit $status
