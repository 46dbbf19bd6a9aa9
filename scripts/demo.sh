#!/usr/bin/env bash
# A short kovadmin session on a fresh copy of the bundled demo directory:
# installs what is missing to build kovadmin (no test tools), builds kovadmin
# and the module into build/demo, copies demo/ to a new temporary directory,
# points its settings at the copy, and runs each command after printing it.
# KOVDEMO_KEEP=1 keeps the copy.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh build

echo "=== building kovadmin and the module into build/demo ==="
cmake -S . -B build/demo -G Ninja -DKOV_BUILD_TESTS=OFF -DKOV_BUILD_BENCH=OFF >/dev/null
cmake --build build/demo --target kovadmin kovpasswd
bin="$(pwd)/build/demo/tools/kovadmin"

work="$(mktemp -d "${TMPDIR:-/tmp}/kovdemo.XXXXXX")"
if [ "${KOVDEMO_KEEP:-0}" = 1 ]; then
  trap 'echo; echo "the demo directory stays in $work"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
cp -R demo/. "$work/"
bash demo/session.sh "$bin" "$work"
