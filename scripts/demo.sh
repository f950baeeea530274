#!/usr/bin/env bash
# Builds the program and runs a backup of a small sample folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=build-demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

work=$(mktemp -d)
mkdir -p "$work/data"
echo "sample" > "$work/data/sample.txt"
cd "$work"
if [ -n "${DISPLAY:-}" ]; then
    "$OLDPWD/$build/src/vaultry" to "$work/data" demo
else
    xvfb-run -a "$OLDPWD/$build/src/vaultry" to "$work/data" demo
fi
