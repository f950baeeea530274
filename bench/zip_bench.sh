#!/usr/bin/env bash
# Packs a reproducible ~300 MB mixed corpus (text-like and incompressible files) with the
# archive step's engine, Info-ZIP `zip -9` and `7z a -tzip -mx=9`, in alternation, and prints
# median time, archive size and peak RSS of each, with ratios against `zip -9`, and the share
# of our engine's time spent reading each archive back before keeping it. Then packs large
# files that start incompressible against `zip -9`, checks that the engine's memory stays flat
# as a single file grows, and runs the >4 GiB round trip that is too slow for the sanitizer
# build.
#
#   bench/zip_bench.sh [work folder]     ROUNDS=3 SKIP_7Z=1 SKIP_MIXED=1 SKIP_LARGE=1 to trim it
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
work=${1:-/tmp/vaultry-zip-bench}
rounds=${ROUNDS:-3}
build=$src/${BENCH_BUILD:-build-bench}
password='bench password'

# -O2 with debug info: what a release of this tool is built with.
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAULTRY_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target zip_bench test_archive >/dev/null
engine=$build/bench/zip_bench

corpus=$work/corpus
if [ ! -f "$work/corpus-v2.done" ]; then
    rm -rf "$corpus"
    mkdir -p "$corpus"
    /usr/bin/python3 bench/make_corpus.py "$corpus"
    touch "$work/corpus-v2.done"
fi
total=$(du -sb "$corpus" | cut -f1)
echo "corpus: $(ls "$corpus" | wc -l) files, $total bytes"

run() { # name, archive, command...
    local name=$1 out=$2
    shift 2
    rm -f "$out"
    /usr/bin/time -f '%e %M %U %S' -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" ||
        { cat "$work/err.txt"; exit 1; }
    read -r secs rss user sys <"$work/time.txt"
    # CPU time (user + system) beside the wall time: on a loaded machine the wall time carries
    # the waits for a core, the CPU time does not.
    echo "$name $secs $rss $(stat -c %s "$out") $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" >>"$work/results.txt"
    # Our engine reads every archive back before keeping it; its summary gives both times.
    sed -n 's/.*packed in \([0-9.]*\) s, read back in \([0-9.]*\) s.*/'"$name"' \1 \2/p' \
        "$work/err.txt" >>"$work/check.txt"
}
: >"$work/results.txt"
: >"$work/check.txt"
tools=(ours-aes ours-plain zip-9)
[ -n "${SKIP_7Z:-}" ] || tools+=(7z-mx9)
for ((r = 1; r <= rounds; r++)); do
    for t in "${tools[@]}"; do
        case $t in
        ours-aes) run "$t" "$work/a.zip" "$engine" pack "$corpus" "$work/a.zip" "$password" ;;
        ours-plain) run "$t" "$work/p.zip" "$engine" pack "$corpus" "$work/p.zip" ;;
        zip-9) run "$t" "$work/z.zip" bash -c "cd '$corpus' && zip -9 -q -X '$work/z.zip' *" ;;
        7z-mx9) run "$t" "$work/s.zip" bash -c "cd '$corpus' && 7z a -tzip -mx=9 -bso0 -bsp0 '$work/s.zip' *" ;;
        esac
        echo "round $r: $(tail -1 "$work/results.txt")"
    done
done

# Our archive must open in 7-Zip and in our own reader with the password.
7z t -bso0 -bsp0 "-p$password" "$work/a.zip"
rm -rf "$work/restored"
/usr/bin/time -f '%e %M' -o "$work/time.txt" "$engine" unpack "$work/a.zip" "$work/restored" "$password" 2>/dev/null
read -r usecs urss <"$work/time.txt"
if diff -r "$corpus" "$work/restored" >/dev/null; then
    echo "restore: identical, $usecs s, peak RSS $urss KiB"
else
    echo "restore: DIFFERS from the corpus"
fi
rm -rf "$work/restored"

echo
awk -v total="$total" '
    { t[$1] = t[$1] " " $2; rss[$1] = ($3 > rss[$1] ? $3 : rss[$1]); size[$1] = $4; n[$1]++
      cpu[$1] = cpu[$1] " " $5 }
    function median(list,   a, k, i, j, x) {
        k = split(list, a, " ")
        for (i = 2; i <= k; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
        return (k % 2) ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    }
    END {
        zt = median(t["zip-9"]); zs = size["zip-9"]; zc = median(cpu["zip-9"])
        printf "%-11s %9s %9s %9s %13s %11s %10s %9s %10s\n", "tool", "median s", "MB/s", "CPU s", "archive bytes", "peak RSS", "time/zip", "CPU/zip", "size/zip"
        split("ours-aes ours-plain zip-9 7z-mx9", order, " ")
        for (o = 1; o <= 4; o++) { k = order[o]; if (!(k in n)) continue
            m = median(t[k]); c = median(cpu[k])
            printf "%-11s %9.2f %9.1f %9.2f %13d %8d KiB %10.3f %9.3f %10.4f\n", k, m, total / 1e6 / m, c, size[k], rss[k], m / zt, c / zc, size[k] / zs }
    }' "$work/results.txt"

# The read-back check after packing, as a share of the packing it follows (aim: 25% at most).
echo
awk '
    { p[$1] = p[$1] " " $2; c[$1] = c[$1] " " $3 }
    function median(list,   a, k, i, j, x) {
        k = split(list, a, " ")
        for (i = 2; i <= k; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
        return (k % 2) ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    }
    END {
        printf "%-11s %12s %14s %8s\n", "engine", "packing s", "read-back s", "share"
        for (k in p) { mp = median(p[k]); mc = median(c[k])
            printf "%-11s %12.2f %14.2f %7.1f%%\n", k, mp, mc, 100 * mc / mp }
    }' "$work/check.txt"

# Large files that start with what does not compress: 1 MiB of random bytes, then the corpus's
# CSV-like tables (39.6 MB in all), then its files in name order (151 MB), then the whole
# corpus (305 MB). Files above 12 MiB are packed in pieces; each against `zip -9` on the same
# file, AES on, and read back by 7-Zip.
if [ -z "${SKIP_MIXED:-}" ]; then
    echo
    mixed=$work/mixed
    make_mixed() { # name, bytes after the random MiB, files to take them from...
        local name=$1 size=$2
        shift 2
        rm -rf "${mixed:?}/$name"
        mkdir -p "$mixed/$name"
        {
            /usr/bin/python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(7).randbytes(1 << 20))'
            # Not a pipe: under pipefail, cat cut off by head would end the script.
            head -c "$size" < <(cat "$@")
        } >"$mixed/$name/data.dbf"
    }
    make_mixed tables 38600000 "$corpus"/table*.dbf
    make_mixed files 150000000 "$corpus"/*
    make_mixed corpus "$total" "$corpus"/*
    printf "%-8s %11s %11s %8s %8s %11s %8s %8s %9s\n" case "file bytes" "ours bytes" "ours s" "CPU s" \
        "zip -9 bytes" "zip s" "CPU s" "size/zip"
    for name in tables files corpus; do
        dir=$mixed/$name
        rm -f "$dir.ours.zip" "$dir.zip9.zip"
        /usr/bin/time -f '%e %U %S' -o "$work/time.txt" "$engine" pack "$dir" "$dir.ours.zip" "$password" 2>/dev/null
        read -r osecs ouser osys <"$work/time.txt"
        /usr/bin/time -f '%e %U %S' -o "$work/time.txt" bash -c "cd '$dir' && zip -9 -q -X '$dir.zip9.zip' data.dbf"
        read -r zsecs zuser zsys <"$work/time.txt"
        7z t -bso0 -bsp0 "-p$password" "$dir.ours.zip"
        osize=$(stat -c %s "$dir.ours.zip")
        zsize=$(stat -c %s "$dir.zip9.zip")
        awk -v n="$name" -v f="$(stat -c %s "$dir/data.dbf")" -v os="$osize" -v ot="$osecs" \
            -v oc="$(awk -v u="$ouser" -v s="$osys" 'BEGIN { print u + s }')" -v zs="$zsize" -v zt="$zsecs" \
            -v zc="$(awk -v u="$zuser" -v s="$zsys" 'BEGIN { print u + s }')" \
            'BEGIN { printf "%-8s %11d %11d %8.2f %8.2f %11d %8.2f %8.2f %9.4f\n", n, f, os, ot, oc, zs, zt, zc, os / zs }'
    done
    rm -rf "$mixed"
fi

# Memory against file size: one sparse file of zeros, 256 MiB and then 2 GiB.
echo
mkdir -p "$work/flat"
for size in 256M 2G; do
    rm -f "$work/flat/"*
    truncate -s "$size" "$work/flat/zeros.dat"
    /usr/bin/time -f '%e %M' -o "$work/time.txt" "$engine" pack "$work/flat" "$work/f.zip" "$password" 2>/dev/null
    read -r fsecs frss <"$work/time.txt"
    echo "one $size file: $fsecs s, peak RSS $frss KiB"
done
rm -rf "$work/flat" "$work/f.zip"

if [ -z "${SKIP_LARGE:-}" ]; then
    echo
    (cd "$build/tests" && ./test_archive --gtest_filter='ZipEngineLarge.*' | grep -E 'pack|OK|FAILED|SKIPPED')
fi
