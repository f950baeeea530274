#!/usr/bin/env bash
# Installs what the tests need, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# House rules that need no build: includes point down the layers, and the code is formatted.
bash scripts/check_layers.sh
bash scripts/check_format.sh
# A function that outgrows a screen is split before it hides the next fault.
/usr/bin/python3 scripts/function_lengths.py --over 80

build=build-test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVAULTRY_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

# Parsers of outside input also get a short libFuzzer run each (clang, ASan+UBSan);
# any crash fails the script.
fuzz_build=build-fuzz
cmake -S . -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
    -DVAULTRY_FUZZ=ON -DVAULTRY_TESTS=OFF >/dev/null
cmake --build "$fuzz_build" --target fuzz_all -j"$(nproc)"
for target in "$fuzz_build"/fuzz/fuzz_*; do
    [[ -f "$target" && -x "$target" ]] || continue
    corpus=$(mktemp -d)
    echo "fuzzing $(basename "$target") for 15 s"
    "$target" -max_total_time=15 -print_final_stats=1 "$corpus" 2>&1 | tail -n 3
    rm -rf "$corpus"
done

# The Debian package: installed with apt, used for one real backup, removed. It prints one
# line; a failure fails the run once ctest has had its say.
install_ok=1
bash scripts/test-install.sh || install_ok=0

# The archive engine's worker threads under ThreadSanitizer.
bash scripts/tsan.sh

# ctest runs last, so the run ends with its summary line. Leaks are checked; the suppressions
# name only what Qt's own libraries keep until exit.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
ctest --output-on-failure -j"$(nproc)"
((install_ok))
