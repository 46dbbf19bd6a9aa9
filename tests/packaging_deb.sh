#!/usr/bin/env bash
# packaging_deb.sh TREE: makes the Debian package of the build tree TREE
# (configured with the prefix /usr) with cpack, checks it with lintian (an
# error fails; warnings are shown), checks its contents and control data,
# unpacks it into a temporary root with dpkg-deb -x and runs the unpacked
# kovadmin there: --version and a short session on a new password file.
set -euo pipefail
tree=$(realpath "$1")
for tool in cpack dpkg-deb dpkg-shlibdeps file lintian; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kovdeb.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

if ! cpack --config "$tree/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
deb=$(find "$work/out" -maxdepth 1 -name 'kovpasswd_*.deb')
[ -n "$deb" ] || { cat "$work/cpack.log"; echo "no package made"; exit 1; }
echo "made $(basename "$deb")"

# lintian: errors fail the test, the rest is shown.
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
cat "$work/lintian.log"
if grep -q '^E: ' "$work/lintian.log"; then
  fail "lintian reports errors"
fi

# Control data.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
[[ "$depends" == *libc6* ]] || fail "Depends lacks the C library (shlibdeps did not run?)"
[[ "$depends" == *libnettle* ]] || fail "Depends lacks nettle"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles" ||
  fail "no conffiles"
grep -qx /etc/kovpasswd/kovadmin.conf "$work/conffiles" ||
  fail "the example settings are not a conffile"

# Contents.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for f in /usr/bin/kovadmin /etc/kovpasswd/kovadmin.conf /usr/share/doc/kovpasswd/copyright \
  /usr/share/doc/kovpasswd/changelog.Debian.gz /usr/share/man/man5/kovpasswd.5.gz \
  /usr/share/man/man8/kovadmin.8.gz; do
  grep -qx "$f" "$work/contents" || fail "the package lacks $f"
done
grep -q '/libkovhost\.so\.0$' "$work/contents" || fail "the package lacks libkovhost.so.0"
grep -q '/kovpasswd/kovpasswd\.so$' "$work/contents" || fail "the package lacks the module"
if grep -E '^/usr/include/|\.pc$|/cmake/' "$work/contents"; then
  fail "the package holds development files"
fi

# Unpacked into a temporary root, kovadmin runs from there with the library
# and the module of the package (an installed one finds both in /usr).
root=$work/root
dpkg-deb -x "$deb" "$root"
libdir=$(dirname "$(grep '/libkovhost\.so\.0$' "$work/contents")")
export LD_LIBRARY_PATH=$root$libdir
kovadmin=$root/usr/bin/kovadmin
module=$root$libdir/kovpasswd/kovpasswd.so
if version=$("$kovadmin" --version 2>&1); then
  echo "kovadmin --version: $version"
else
  fail "kovadmin --version: $version"
fi

printf 'alice:x:1001:1001:Alice:/home/alice:/bin/sh\nbob:x:1002:1002:Bob:/home/bob:/bin/sh\n' \
  >"$work/passwd"
cat >"$work/kovadmin.conf" <<CONF
kov passwd file = $work/kovpasswd
unix passwd file = $work/passwd
CONF
session() {
  echo "\$ kovadmin $*"
  "$kovadmin" -s "$work/kovadmin.conf" -m "$module" "$@"
}
if ! {
  printf 'S3cret!\n' | session add alice --password-stdin &&
    session add bob --no-password &&
    session set bob --disable &&
    session list &&
    session show alice &&
    session delete bob
} >"$work/session.log" 2>&1; then
  cat "$work/session.log"
  fail "the session from the unpacked package failed"
else
  cat "$work/session.log"
fi
names=$(grep -v '^#' "$work/kovpasswd" | cut -d: -f1 | tr '\n' ' ')
[ "$names" = "alice " ] || fail "the password file holds '$names', not alice alone"

[ $status -eq 0 ] && echo "package: all checks passed"
exit $status
