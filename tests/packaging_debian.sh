#!/usr/bin/env bash
# packaging_debian.sh SOURCE: builds the Debian source and binary packages of
# the tree SOURCE twice, from copies in two different directories, as a
# packager does (dpkg-buildpackage -us -uc from a clean tree, with an orig
# tarball made of the tree without debian/), and checks
#   - the version: debian/changelog's upstream part is the CMake project's;
#   - debian/copyright: its licence paragraph is LICENSE's text, in the
#     layout of the copyright format (one blank of indent, " ." for a blank
#     line);
#   - the orig tarball: made by scripts/orig-tarball.sh (the documented way),
#     without debian/, the same bytes from the checkout and from a copy;
#   - lintian -I --pedantic on the .changes: no error, no warning but the
#     initial upload's (it closes no bug);
#   - reproducibility: the two builds give the same bytes, file for file
#     (the .buildinfo and .changes name the build directory and are left out);
#   - the installed packages: dpkg installs them into a scratch root (its own
#     --instdir and --admindir; the system's dpkg database is not touched);
#     then, in a private mount namespace that lays that root over /usr, /etc
#     and /var/lib, kovadmin runs with the installed paths and no setting
#     edited: init, add, passwd, list, as on a machine right after dpkg -i;
#   - the shipped rename script, and a rename through it with real useradd
#     and usermod in such a session.
#   - purge, in the scratch root: the accounts and their directory are kept
#     and a message says so, without dpkg's "not empty" warning; installed
#     again, the package finds them; an empty directory goes on purge.
# KOV_JOBS sets the build's parallelism. Needs dpkg-dev, debhelper, lintian
# and the Build-Depends; the last check needs root (else it says why it is
# left out).
set -euo pipefail
src=$(realpath "$1")
for tool in dpkg-buildpackage dh lintian dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kovdebian.XXXXXX")
cleanup() {
  rm -rf "$work"
}
trap cleanup EXIT
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

# The version: upstream from CMake, the package's from debian/changelog.
upstream=$(sed -n 's/^project(kovpasswd VERSION \([^ )]*\).*/\1/p' "$src/CMakeLists.txt")
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
[ "${version%-*}" = "$upstream" ] ||
  fail "debian/changelog has $version, the CMake project $upstream (want $upstream-N)"
echo "kovpasswd $version (upstream $upstream)"

# The licence paragraph of debian/copyright (a paragraph that starts with
# "License: Expat", then the text) is LICENSE's text from its first line after the copyright line.
licence_in_copyright=$(awk '
  /^License: Expat$/ && previous == "" { inside = 1; next }
  /^[^ ]/ || /^$/ { inside = 0 }
  inside { line = substr($0, 2); if (line == ".") line = ""; print line }
  { previous = $0 }' \
  "$src/debian/copyright")
licence_text=$(sed -n '/^Permission is hereby granted/,$p' "$src/LICENSE")
if [ -z "$licence_text" ] || [ "$licence_in_copyright" != "$licence_text" ]; then
  fail "debian/copyright's licence paragraph differs from LICENSE:"$'\n'"$(diff \
    <(printf '%s\n' "$licence_text") <(printf '%s\n' "$licence_in_copyright") || true)"
fi

# A clean tree: the files git knows (or, outside a checkout, all but the
# build directories), in a directory named as dpkg-source wants it.
tree=$work/tree/kovpasswd-$upstream
mkdir -p "$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    (cd "$src" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
    tar -C "$src" --null -T - -cf - | tar -C "$tree" -xf -
else
  tar -C "$src" --exclude=./build --exclude='./build-*' --exclude=./.git -cf - . | tar -C "$tree" -xf -
fi
orig=kovpasswd_$upstream.orig.tar.xz
bash "$src/scripts/orig-tarball.sh" "$tree" "$work" >/dev/null
if tar -tJf "$work/$orig" | grep -q "^kovpasswd-$upstream/debian/"; then
  fail "the orig tarball holds debian/"
fi
mkdir "$work/from-checkout"
bash "$src/scripts/orig-tarball.sh" "$src" "$work/from-checkout" >/dev/null
cmp -s "$work/$orig" "$work/from-checkout/$orig" ||
  fail "scripts/orig-tarball.sh gives other bytes from the checkout than from its copy"

# Two builds, from two directories of different names and depths.
build() {
  local dir=$1
  mkdir -p "$dir"
  cp "$work/$orig" "$dir/"
  cp -a "$tree" "$dir/"
  if ! (cd "$dir/kovpasswd-$upstream" &&
    DEB_BUILD_OPTIONS="parallel=${KOV_JOBS:-$(nproc)}" dpkg-buildpackage -us -uc \
      >"$dir/build.log" 2>&1); then
    tail -40 "$dir/build.log"
    echo "dpkg-buildpackage failed in $dir"
    exit 1
  fi
  rm -rf "$dir/kovpasswd-$upstream"
}
first=$work/one
second="$work/second build/nested"
SECONDS=0
build "$first"
echo "built in $first (${SECONDS}s)"
build "$second"
echo "built again in $second"

changes=$first/kovpasswd_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).changes
(cd "$first" && ls -1 ./*.deb ./*.dsc ./*.tar.* | sed 's|^\./|  |')

# lintian: errors and warnings fail, but for the initial upload's.
lintian -I --pedantic "$changes" >"$work/lintian.log" 2>&1 || true
grep -v '^running with root privileges' "$work/lintian.log" || true
if bad=$(grep -E '^[EW]: ' "$work/lintian.log" | grep -v ' initial-upload-closes-no-bugs '); then
  fail "lintian:"$'\n'"$bad"
fi

# The same bytes from both builds.
compared=0
for f in "$first"/*.deb "$first"/*.dsc "$first"/*.tar.*; do
  name=$(basename "$f")
  compared=$((compared + 1))
  if ! cmp -s "$f" "$second/$name"; then
    fail "$name differs between the two builds"
    if [[ "$name" == *.deb ]]; then
      for d in "$first" "$second"; do
        mkdir -p "$work/x/$(basename "$d")" && dpkg-deb -R "$d/$name" "$work/x/$(basename "$d")/${name%.deb}"
      done
      diff -r "$work/x/one/${name%.deb}" "$work/x/nested/${name%.deb}" | head -20 || true
    fi
  fi
done
echo "compared $compared files of the two builds"

# kovadmin opens libnettle at run time: the package must depend on the
# library's package as that package's shlibs name it (dpkg-shlibdeps cannot
# see it).
nettle_so=$(readlink -f "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libnettle.so")
nettle_pkg=$(dpkg-query -S "$nettle_so" | cut -d: -f1)
depends=$(dpkg-deb -f "$first"/kovpasswd_"${version}"_*.deb Depends)
[[ ", $depends," == *", $nettle_pkg "* ]] ||
  fail "kovpasswd does not depend on $nettle_pkg, which kovadmin opens: Depends: $depends"

# Installed into a scratch root, then used with the installed paths.
arch_debs=("$first"/kovpasswd_"${version}"_*.deb "$first"/libkovhost0_"${version}"_*.deb)
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
if ! dpkg --instdir="$root" --admindir="$root/var/lib/dpkg" --force-depends --force-not-root \
  --force-script-chrootless -i "${arch_debs[@]}" >"$work/dpkg.log" 2>&1; then
  cat "$work/dpkg.log"
  fail "dpkg -i into the scratch root failed"
fi
state_mode=$(stat -c %a "$root/var/lib/kovpasswd" 2>/dev/null || echo missing)
[ "$state_mode" = 700 ] || fail "/var/lib/kovpasswd is installed with mode $state_mode, not 700"
ls "$root"/usr/share/doc/kovpasswd/README.Debian* >/dev/null 2>&1 ||
  fail "kovpasswd does not install README.Debian"
conffiles=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Conffiles}' kovpasswd)
[[ "$conffiles" == *" /etc/kovpasswd/kovadmin.conf "* ]] ||
  fail "/etc/kovpasswd/kovadmin.conf is not a conffile: '$conffiles'"

if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  echo "SKIP: the session with the installed paths needs root and a mount namespace"
else
  mkdir -p "$work/etc.up" "$work/etc.wd" "$work/var.up" "$work/var.wd"
  # Inside: the scratch root over /usr (read-only), /etc and /var/lib
  # (written to upper layers of this test's own), a Unix user alice, as
  # useradd makes one, and the installed kovadmin with no options.
  cat >"$work/session.sh" <<'SESSION'
set -eu
work=$1 root=$2
mount --make-rprivate /
mount -t overlay overlay -o "lowerdir=$root/usr:/usr" /usr
mount -t overlay overlay -o "lowerdir=$root/etc:/etc,upperdir=$work/etc.up,workdir=$work/etc.wd" /etc
mount -t overlay overlay -o "lowerdir=$root/var/lib:/var/lib,upperdir=$work/var.up,workdir=$work/var.wd" /var/lib
echo 'alice:x:4242:4242:Alice Liddell:/home/alice:/bin/sh' >>/etc/passwd
run() {
  echo "# $*"
  "$@"
}
run kovadmin init
printf 'First-pass1\n' | run kovadmin add alice --password-stdin
printf 'Second-pass2\n' | run kovadmin passwd alice --password-stdin
run kovadmin list
printf 'Second-pass2\n' | run kovadmin verify alice --password-stdin
stat -c '%a %U %n' /var/lib/kovpasswd /var/lib/kovpasswd/kovpasswd
SESSION
  if out=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin unshare -m bash "$work/session.sh" "$work" "$root" 2>&1); then
    echo "$out"
    [[ "$out" == *"alice"*"Alice Liddell"* ]] || fail "list does not show alice"
    [[ "$out" == *"700 root /var/lib/kovpasswd"$'\n'"600 root /var/lib/kovpasswd/kovpasswd"* ]] ||
      fail "the password file or its directory has the wrong mode"
  else
    echo "$out"
    fail "the session with the installed paths failed"
  fi
  [ -f "$work/var.up/kovpasswd/kovpasswd" ] ||
    fail "the password file is not in the session's own layer"
fi

# The rename script: shipped executable, named by the shipped settings, and
# a rename with those settings unedited, in a session of its own whose users
# and homes are made by useradd in its own layers (a tmpfs /home, overlays on
# /etc, /var/lib and /var/log): the Unix user, its group and its home follow.
rename_script=/usr/libexec/kovpasswd/rename-unix-user
contents=$(dpkg-deb -c "$first"/kovpasswd_"${version}"_*.deb)
grep -Eq "^-rwxr-xr-x root/root .* \.$rename_script\$" <<<"$contents" ||
  fail "kovpasswd does not ship $rename_script, executable"
grep -qx "rename user script = $rename_script %uold %unew" "$root/etc/kovpasswd/kovadmin.conf" ||
  fail "the shipped settings do not name $rename_script"
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  echo "SKIP: the rename with the installed paths needs root and a mount namespace"
else
  for d in etc var log; do mkdir -p "$work/rename.$d.up" "$work/rename.$d.wd"; done
  cat >"$work/rename.sh" <<'RENAME'
set -eu
work=$1 root=$2
mount --make-rprivate /
mount -t overlay overlay -o "lowerdir=$root/usr:/usr" /usr
mount -t overlay overlay -o "lowerdir=$root/etc:/etc,upperdir=$work/rename.etc.up,workdir=$work/rename.etc.wd" /etc
mount -t overlay overlay -o "lowerdir=$root/var/lib:/var/lib,upperdir=$work/rename.var.up,workdir=$work/rename.var.wd" /var/lib
mount -t overlay overlay -o "lowerdir=/var/log,upperdir=$work/rename.log.up,workdir=$work/rename.log.wd" /var/log
mount -t tmpfs -o mode=0755 tmpfs /home
useradd -m -c 'Bob Builder' bob
kovadmin init
printf 'First-pass1\n' | kovadmin add bob --password-stdin
kovadmin rename bob robert
kovadmin list
id robert
ls /home
RENAME
  if out=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin unshare -m bash "$work/rename.sh" "$work" "$root" 2>&1); then
    echo "$out"
    [[ "$out" == *"renamed the Unix user bob to robert, its home /home/bob to /home/robert, its group bob to robert"* ]] ||
      fail "the shipped script did not say it renamed bob, his home and his group"
    [[ "$out" == *"robert"*"Bob Builder"* ]] || fail "list does not show robert"
    [[ "$out" == *"(robert) gid="*"(robert)"* && "$out" == *$'\n'"robert" ]] ||
      fail "the Unix user robert lacks its group or its home"
    # The first init made the host's random domain SID beside the settings.
    sid_file=$work/rename.etc.up/kovpasswd/domain-sid
    [ "$(stat -c %a "$sid_file" 2>/dev/null)" = 644 ] &&
      grep -Eqx 'S-1-5-21-[1-9][0-9]*-[1-9][0-9]*-[1-9][0-9]*' "$sid_file" ||
      fail "init made no domain SID in /etc/kovpasswd/domain-sid"
  else
    echo "$out"
    fail "the rename with the installed paths failed"
  fi
fi

# Purge keeps the accounts. The scratch root's directory gets an account
# file (the session above wrote to a layer of its own).
purge() {
  dpkg --instdir="$root" --admindir="$root/var/lib/dpkg" --force-depends --force-not-root \
    --force-script-chrootless --purge kovpasswd 2>&1
}
accounts=$root/var/lib/kovpasswd/kovpasswd
printf 'alice:4242:%s:%s:[U          ]:LCT-00000000:\n' "$(printf 'X%.0s' $(seq 32))" \
  "$(printf 'X%.0s' $(seq 32))" >"$accounts"
chmod 600 "$accounts"
kept=$(cat "$accounts")
# and the host's domain SID, which the accounts' SIDs are made of.
sid_file=$root/etc/kovpasswd/domain-sid
echo S-1-5-21-11-22-33 >"$sid_file"
if ! out=$(purge); then
  fail "dpkg --purge kovpasswd failed:"$'\n'"$out"
fi
echo "purge with accounts:"$'\n'"$out"
[ "$(cat "$accounts" 2>/dev/null)" = "$kept" ] || fail "purge did not keep the account file"
[ "$(stat -c %a "$root/var/lib/kovpasswd" 2>/dev/null)" = 700 ] ||
  fail "purge did not keep /var/lib/kovpasswd as it was"
[[ "$out" == *"the accounts in /var/lib/kovpasswd are kept"* ]] ||
  fail "purge does not say that the accounts are kept"
if grep -i 'warning' <<<"$out"; then
  fail "purge gives a warning"
fi
[ ! -e "$root/etc/kovpasswd/kovadmin.conf" ] || fail "purge kept the settings file"
[ "$(cat "$root/var/lib/kovpasswd/domain-sid" 2>/dev/null)" = S-1-5-21-11-22-33 ] ||
  fail "purge did not keep the domain SID with the accounts"
[[ "$out" == *"the domain SID is kept in /var/lib/kovpasswd/domain-sid"* ]] ||
  fail "purge does not say that the domain SID is kept"
if ! out=$(dpkg --instdir="$root" --admindir="$root/var/lib/dpkg" --force-depends --force-not-root \
  --force-script-chrootless -i "$first"/kovpasswd_"${version}"_*.deb 2>&1); then
  fail "installing kovpasswd again failed:"$'\n'"$out"
fi
[ "$(cat "$accounts" 2>/dev/null)" = "$kept" ] ||
  fail "installed again, the package does not find the account file as it was"
[ "$(cat "$sid_file" 2>/dev/null)" = S-1-5-21-11-22-33 ] && [ ! -e "$root/var/lib/kovpasswd/domain-sid" ] ||
  fail "installed again, the package did not take the domain SID back"
rm "$accounts" "$sid_file"
out=$(purge) || fail "dpkg --purge kovpasswd failed:"$'\n'"$out"
[ ! -e "$root/var/lib/kovpasswd" ] || fail "purge left an empty /var/lib/kovpasswd"
if grep -i -e 'warning' -e 'kept' <<<"$out"; then
  fail "purge of an empty directory says more than it should"
fi

[ $status -eq 0 ] && echo "Debian packages: all checks passed"
exit $status
