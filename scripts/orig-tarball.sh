#!/usr/bin/env bash
# orig-tarball.sh [SOURCE [OUTDIR]]: makes OUTDIR/kovpasswd_VERSION.orig.tar.xz,
# the upstream tarball of the Debian source package: the tree SOURCE (default:
# this checkout) without debian/, in a directory kovpasswd-VERSION. VERSION is
# the CMake project's; OUTDIR defaults to SOURCE's parent, where
# dpkg-buildpackage looks for it. In a git checkout the files are those git
# knows and does not ignore; elsewhere all but the build directories. The
# bytes depend only on the files: names sorted, owner root, every time that
# of debian/changelog's last entry. Prints the tarball's path.
#
#   bash scripts/orig-tarball.sh && dpkg-buildpackage -S -us -uc
set -euo pipefail
src=$(realpath "${1:-$(dirname "$0")/..}")
out=$(realpath "${2:-$src/..}")

upstream=$(sed -n 's/^project(kovpasswd VERSION \([^ )]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$upstream" ] || { echo "orig-tarball.sh: no project version in $src/CMakeLists.txt" >&2; exit 1; }
epoch=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Timestamp)

work=$(mktemp -d "${TMPDIR:-/tmp}/kovorig.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/kovpasswd-$upstream
mkdir "$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    (cd "$src" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
    tar -C "$src" --null -T - -cf - | tar -C "$tree" -xf -
else
  tar -C "$src" --exclude=./build --exclude='./build-*' --exclude=./.git -cf - . | tar -C "$tree" -xf -
fi
rm -rf "$tree/debian"
tarball=$out/kovpasswd_$upstream.orig.tar.xz
tar -C "$work" --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
  -cJf "$tarball.new" "kovpasswd-$upstream"
mv "$tarball.new" "$tarball"
echo "$tarball"
