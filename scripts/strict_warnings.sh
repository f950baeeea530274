#!/usr/bin/env bash
# Checks the strict warnings (VAULTRY_STRICT_WARNINGS in CMakeLists.txt) on every source of the
# program, tests, fuzz targets and benchmarks without building anything: each file is compiled
# with its own flags and -fsyntax-only, GCC for all but the fuzz targets, which build with
# clang only. Much quicker than a build; the build itself fails on the same warnings.
#
#   bash scripts/strict_warnings.sh [FILE...]
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-strict -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVAULTRY_TESTS=ON \
    -DVAULTRY_BENCH=ON >/dev/null
cmake -S . -B build-strict-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
    -DVAULTRY_TESTS=OFF -DVAULTRY_FUZZ=ON >/dev/null
exec /usr/bin/python3 scripts/syntax_check.py --jobs "$(nproc)" \
    --database build-strict --only '/(src|tests|bench)/' \
    --database build-strict-clang --only '/fuzz/' -- "$@"
