#!/usr/bin/env bash
# Fails when a C++ file in the repository differs from what .clang-format makes of it.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.cpp' '*.h')
if clang-format --dry-run --Werror "${files[@]}"; then
    echo "format: ${#files[@]} files follow .clang-format"
else
    echo "format: run clang-format -i on the files above" >&2
    exit 1
fi
