#!/usr/bin/env bash
# Runs clang-tidy with the checks listed in .clang-tidy over the C++ sources of the program, its
# tests, fuzz targets and benchmarks, on every core, and fails on any finding. Ends with the
# findings counted by check.
#
#   bash scripts/clang_tidy.sh              every .cpp file in src, tests, fuzz and bench
#   bash scripts/clang_tidy.sh FILE...      only these
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-tidy
# Configuring is enough: clang-tidy needs the compile commands and the configured header, not a
# build. clang, because the fuzz targets build only with it.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
    -DVAULTRY_TESTS=ON -DVAULTRY_FUZZ=ON -DVAULTRY_BENCH=ON >/dev/null

if (($#)); then
    files=("$@")
else
    mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
        'src/*.cpp' 'tests/*.cpp' 'fuzz/*.cpp' 'bench/*.cpp')
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
export build logs
# Each file's findings go to a log of their own, so that parallel runs do not mix their lines.
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -I{} sh -c \
    'clang-tidy -p "$build" --quiet "$1" >"$logs/$(echo "$1" | tr / _).log" 2>&1 || true' sh {}

cat "$logs"/*.log | grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' || true
# A finding in a header shows once for every file that includes it: each is counted once.
findings=$(cat "$logs"/*.log | grep -E '(warning|error): .* \[[a-z0-9.,-]+\]$' | sort -u |
    sed -E 's/.*\[([a-z0-9.,-]+)\]$/\1/' | sort | uniq -c | sort -rn || true)
errors=$(cat "$logs"/*.log | grep -cE '^[^ ]+:[0-9]+:[0-9]+: error: ' || true)
if [[ -n "$findings" || "$errors" -ne 0 ]]; then
    echo "clang-tidy: findings by check:"
    echo "$findings"
    echo "clang-tidy: FAILED (${#files[@]} files)"
    exit 1
fi
echo "clang-tidy: ${#files[@]} files, no findings"
