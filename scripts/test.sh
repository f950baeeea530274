#!/usr/bin/env bash
# The test command: installs what the tests need, then runs every step below and ctest last.
# A failed step does not stop the run; the run ends with one line naming every failed step,
# and fails if there is one.
#
# A test that skips itself (a server or a tool it needs is missing) is listed with its reason
# at the end. With VAULTRY_FORBID_SKIPS=1, as CI sets it, a skipped test fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

bash scripts/install-deps.sh

failed=()
# step NAME COMMAND...: runs one step; its failure is noted and the run goes on.
step() {
    local name=$1
    shift
    echo "==== $name"
    if ! "$@"; then
        echo "==== $name: FAILED"
        failed+=("$name")
        return 1
    fi
}

# House rules that need no build: includes point down the layers, and the code is formatted.
step "layers" bash scripts/check_layers.sh || true
step "format" bash scripts/check_format.sh || true
# A function that outgrows a screen is split before it hides the next fault.
step "function lengths" /usr/bin/python3 scripts/function_lengths.py --over 80 || true

build=build-test
build_tree() {
    # The benchmarks are built too (never run here), so their code keeps the strict warnings.
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVAULTRY_SANITIZE=ON \
        -DVAULTRY_BENCH=ON >/dev/null &&
        cmake --build "$build" -j"$(nproc)"
}
built=1
step "build" build_tree || built=0

# bugprone and performance checks on every source, tests, fuzz targets and benchmarks included.
step "clang-tidy" bash scripts/clang_tidy.sh || true

# Parsers of outside input also get a short libFuzzer run each (clang, ASan+UBSan), starting
# from the fixtures of tests/fixtures that suit them; any crash fails the step.
fuzz() {
    local fuzz_build=build-fuzz target corpus status=0
    # A step runs as an if's condition, where set -e does not act: each command says so itself.
    cmake -S . -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
        -DVAULTRY_FUZZ=ON -DVAULTRY_TESTS=OFF >/dev/null || return 1
    cmake --build "$fuzz_build" --target fuzz_all -j"$(nproc)" || return 1
    for target in "$fuzz_build"/fuzz/fuzz_*; do
        [[ -f "$target" && -x "$target" ]] || continue
        corpus=$(mktemp -d)
        local seeds=()
        [[ -f "$target.seeds" ]] && mapfile -t seeds <"$target.seeds"
        echo "fuzzing $(basename "$target") for 15 s from ${#seeds[@]} seed folder(s)"
        # The first folder collects what the run finds; the seed folders are only read.
        # A crashing input is kept beside the corpus (the log names it), not in the clone.
        if "$target" -max_total_time=15 -print_final_stats=1 -artifact_prefix="$corpus-" \
            "$corpus" "${seeds[@]}" >"$corpus.log" 2>&1; then
            tail -n 3 "$corpus.log"
        else
            tail -n 60 "$corpus.log" # the crash and the input that made it
            status=1
        fi
        rm -rf "$corpus" "$corpus.log"
    done
    return $status
}
step "fuzz" fuzz || true

# The Debian package: lintian, then installed with apt into a fresh minimal root and used there
# for a real backup and its restore. It prints one line.
step "install test" bash scripts/test-install.sh || true

# The archive engine's worker threads under ThreadSanitizer.
step "tsan" bash scripts/tsan.sh || true

# ctest runs last. Leaks are checked; the suppressions name only what Qt's own libraries keep
# until exit. Skipped tests are collected from its JUnit report.
ctest_run() {
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export LSAN_OPTIONS="suppressions=$repo/scripts/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    (cd "$build" && ctest --output-on-failure -j"$(nproc)" --output-junit ctest-report.xml)
}
skipped=""
if ((built)); then
    step "ctest" ctest_run || true
    skipped=$(/usr/bin/python3 scripts/skipped_tests.py "$build/ctest-report.xml" || true)
else
    echo "==== ctest: not run, the build failed"
fi

if [[ -n "$skipped" ]]; then
    echo "==== skipped tests, with the reason each gave:"
    echo "$skipped"
    if [[ "${VAULTRY_FORBID_SKIPS:-}" == 1 ]]; then
        echo "==== VAULTRY_FORBID_SKIPS=1: a skipped test fails the run"
        failed+=("skipped tests")
    fi
fi
if ((${#failed[@]})); then
    printf -v names '%s, ' "${failed[@]}"
    echo "test command: FAILED steps: ${names%, }"
    exit 1
fi
echo "test command: every step passed"
