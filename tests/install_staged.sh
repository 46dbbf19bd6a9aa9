#!/usr/bin/env bash
# install_staged.sh TREE SOURCE CXX [CXXFLAGS [SANITIZED]]: checks that no
# program or library of the build tree TREE (configured with the prefix /usr)
# has a RUNPATH with an empty or relative entry (the loader would search the
# current directory), then installs TREE into a temporary root with DESTDIR and
# checks what an installed system gets: kovadmin in /usr/sbin, no RUNPATH, no
# path of the build or source tree in any file, the manual pages, kovhost.pc,
# the CMake package, the example settings and the account file's directory
# (mode 0700); libkovhost with its SONAME exporting only its API; and
# a host program built against the staged files alone, once with pkg-config
# and once with find_package(kovhost), that loads the staged module and looks
# an account up. SANITIZED=ON skips the check for paths: the sanitizers'
# diagnostics data holds each source file's full path whatever the prefix
# maps say, and such a build is not for installing anyway.
set -euo pipefail
tree=$(realpath "$1")
src=$(realpath "$2")
cxx=$3
read -r -a cxxflags <<<"${4:-}"
sanitized=${5:-OFF}

work=$(mktemp -d "${TMPDIR:-/tmp}/kovinstall.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/root
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$tree/CMakeCache.txt")
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$tree/CMakeCache.txt")
if [ "$prefix" != /usr ]; then
  echo "$tree is configured for the prefix $prefix, not /usr" >&2
  exit 1
fi
# The build tree's RUNPATHs: absolute entries or $ORIGIN-relative ones only.
while IFS= read -r -d '' f; do
  runpath=$(readelf -d "$f" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
  [ -n "$runpath" ] || continue
  IFS=: read -r -a entries <<<"$runpath:"
  for e in "${entries[@]}"; do
    case "$e" in
      /* | '$ORIGIN'*) ;;
      *) fail "${f#"$tree"/} has the RUNPATH entry '$e' (empty or relative): '$runpath'" ;;
    esac
  done
done < <(find "$tree" -path "$tree/CMakeFiles" -prune -o -path '*/CMakeFiles/*' -prune -o \
  -type f \( -perm -u+x -o -name '*.so*' \) -print0)

DESTDIR=$stage cmake --install "$tree" >"$work/install.log"
echo "installed $(find "$stage" -type f | wc -l) files into a staged /usr"

# What is there.
for f in usr/sbin/kovadmin "usr/$libdir/libkovhost.so.0" "usr/$libdir/kovpasswd/kovpasswd.so" \
  usr/share/man/man5/kovpasswd.5.gz usr/share/man/man8/kovadmin.8.gz \
  "usr/$libdir/pkgconfig/kovhost.pc" "usr/$libdir/cmake/kovhost/kovhostConfig.cmake" \
  usr/include/kovhost/kovhost.h usr/share/doc/kovpasswd/copyright etc/kovpasswd/kovadmin.conf; do
  [ -e "$stage/$f" ] || fail "missing /$f"
done
if [ -e "$stage/usr/bin/kovadmin" ]; then
  fail "kovadmin in /usr/bin: an administrators' command belongs in /usr/sbin"
fi
state_mode=$(stat -c %a "$stage/var/lib/kovpasswd" 2>/dev/null || echo missing)
[ "$state_mode" = 700 ] || fail "/var/lib/kovpasswd: mode $state_mode, not 700"
grep -qx '#kov passwd file = /var/lib/kovpasswd/kovpasswd' "$stage/etc/kovpasswd/kovadmin.conf" ||
  fail "the example settings do not show the default password file /var/lib/kovpasswd/kovpasswd"
for page in "$stage"/usr/share/man/man*/*; do
  gzip -t "$page" || fail "${page#"$stage"} is not a gzip file"
done
# The example settings explain every key and set one: the rename script,
# which is installed where they say, executable.
if [ -f "$stage/etc/kovpasswd/kovadmin.conf" ]; then
  active=$(grep -Ev '^[[:space:]]*([#;]|$)' "$stage/etc/kovpasswd/kovadmin.conf" || true)
  rename_script=$prefix/libexec/kovpasswd/rename-unix-user
  [ "$active" = "rename user script = $rename_script %uold %unew" ] ||
    fail "the example settings set other keys than the rename script: $active"
  [ -f "$stage$rename_script" ] && [ -x "$stage$rename_script" ] ||
    fail "the rename script $rename_script is not installed, or not executable"
fi

# Installing again keeps settings an administrator has edited.
if [ -f "$stage/etc/kovpasswd/kovadmin.conf" ]; then
  echo "kov passwd file = /srv/accounts/kovpasswd" >>"$stage/etc/kovpasswd/kovadmin.conf"
  DESTDIR=$stage cmake --install "$tree" >>"$work/install.log"
  grep -qx 'kov passwd file = /srv/accounts/kovpasswd' "$stage/etc/kovpasswd/kovadmin.conf" ||
    fail "installing again overwrote the edited /etc/kovpasswd/kovadmin.conf"
fi

# No RUNPATH (nor the older RPATH) in any installed object.
while IFS= read -r -d '' f; do
  if readelf -h "$f" >/dev/null 2>&1; then
    if readelf -d "$f" | grep -E '\((RUNPATH|RPATH)\)'; then
      fail "${f#"$stage"} has a RUNPATH"
    fi
  fi
done < <(find "$stage" -type f -print0)

# No path of the build or source tree.
if [ "$sanitized" = ON ]; then
  echo "sanitized build: the check for build paths is left out"
elif found=$(grep -rlF -e "$tree" -e "$src" "$stage"); then
  fail "files naming $tree or $src:"$'\n'"${found//"$stage"/}"
fi

# libkovhost: its SONAME, and only the functions its headers declare.
lib="$stage/usr/$libdir/libkovhost.so.0"
if [ -e "$lib" ]; then
  soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = libkovhost.so.0 ] || fail "SONAME is '$soname'"
  exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | c++filt)
  echo "libkovhost exports $(printf '%s\n' "$exported" | wc -l) symbols"
  while IFS= read -r sym; do
    name=${sym%%(*}
    if [[ "$name" == *::* || "$name" == *" "* ]] ||
      ! grep -qw -- "$name" "$stage"/usr/include/kovhost/*.h; then
      fail "exported but not the API: $sym"
    fi
  done <<<"$exported"
fi

# A host program built against the staged files only.
printf 'alice:x:1001:1001:Alice:/home/alice:/bin/sh\n' >"$work/passwd"
printf 'alice:1001:%s:%s:[U          ]:LCT-676B9A00:\n' \
  "$(printf 'X%.0s' {1..32})" 0123456789ABCDEF0123456789ABCDEF >"$work/kovpasswd"
chmod 600 "$work/kovpasswd"
export LD_LIBRARY_PATH="$stage/usr/$libdir"
run_host_program() {
  local how=$1 program=$2 module=$3 out
  if out=$("$program" "$module" "$work/kovpasswd" "$work/passwd" alice 2>&1) &&
    [ "$out" = "alice rid 3002" ]; then
    echo "host program ($how): $out"
  else
    fail "host program ($how): $out"
  fi
}

# The sysroot applies to -I and -L (and, with pkgconf, to variables too):
# the module's directory is read without it.
export PKG_CONFIG_LIBDIR=$stage/usr/$libdir/pkgconfig
moduledir=$(pkg-config --variable=moduledir kovhost)
read -r -a pc <<<"$(PKG_CONFIG_SYSROOT_DIR=$stage pkg-config --cflags --libs kovhost)"
unset PKG_CONFIG_LIBDIR
if "$cxx" -std=c++20 "${cxxflags[@]}" -o "$work/host_pc" "$src/tests/install_host/host_program.cpp" \
  "${pc[@]}" 2>"$work/pc.log"; then
  run_host_program pkg-config "$work/host_pc" "$stage$moduledir/kovpasswd.so"
else
  fail "building with pkg-config: $(cat "$work/pc.log")"
fi

if cmake -S "$src/tests/install_host" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$stage/usr" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="${cxxflags[*]}" >"$work/cmake.log" 2>&1 &&
  cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1; then
  module=$(cat "$work/cmake/module_path.txt")
  [ "$module" = "$stage/usr/$libdir/kovpasswd/kovpasswd.so" ] ||
    fail "find_package gives the module $module"
  run_host_program find_package "$work/cmake/host_program" "$module"
else
  fail "building with find_package: $(tail -20 "$work/cmake.log")"
fi

[ $status -eq 0 ] && echo "staged install: all checks passed"
exit $status
