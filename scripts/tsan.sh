#!/usr/bin/env bash
# Runs the archive tests under ThreadSanitizer: packing deflates large files on worker threads,
# and a race there would corrupt archives silently. The window tests and the over-4 GiB round
# trip are left to the main run (Qt's own threads are not instrumented, and the big file takes
# too long under TSan).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-tsan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVAULTRY_TSAN=ON >/dev/null
cmake --build "$build" --target test_archive -j"$(nproc)"
# With TZ unset, glibc's mktime (which libarchive calls for every entry it reads back) frees and
# copies its time zone name on each call, racing with the same call on another thread; with TZ
# set, every call after the first only reads it. The suppression in tsan.supp names that frame
# too, but the name resolves only where glibc's debug symbols are installed.
export TZ=${TZ:-:/etc/localtime}
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" QT_QPA_PLATFORM=offscreen \
    "$build/tests/test_archive" --gtest_brief=1 \
    --gtest_filter='-ZipWindow*:*/ZipWindowShow*:*RestoreMarker*:*DamagedRestore*:*CancelledRestore*:ZipEngineLarge.*'
