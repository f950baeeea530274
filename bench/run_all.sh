#!/usr/bin/env bash
# Every comparison in one run, on this machine, in alternation with the peers so that both
# sides meet the same load: FTP upload and download against curl (vsftpd on 127.0.0.1),
# packing the bench corpus against `zip -9`, verifying and restoring our AES archive against
# `7z t` and `7z x`, peak RSS and CPU time per GiB, and a header click on a 20,000-row list.
# Prints one table of ratios, then throughput against file size for us and the peers, plotted
# with gnuplot into docs/throughput.png. On a loaded machine read the ratios, not the times.
#
#   sudo bench/run_all.sh [work folder]
#   ROUNDS=3  FTP_MIB=1024  FTP_SIZES="16 64 256 1024"  ZIP_SIZES="16 64 256"  LARGE=1 (4.5 GiB)
#   LINK=1: also a backup through the windows over a shaped link (bench/link_bench.sh), whose
#   lines follow the table.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
work=${1:-/tmp/vaultry-bench}
rounds=${ROUNDS:-3}
ftp_mib=${FTP_MIB:-1024}
ftp_sizes=${FTP_SIZES:-"16 64 256 1024"}
zip_sizes=${ZIP_SIZES:-"16 64 256"}
build=${BENCH_BUILD:-build-bench}
password='bench password'

if [[ $(id -u) -ne 0 ]]; then
    echo "run_all.sh starts vsftpd and needs root" >&2
    exit 1
fi
for tool in curl zip 7z gnuplot /usr/sbin/vsftpd /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
source bench/bench_build.sh
bench_build "$build" zip_bench ftp_bench sort_bench
engine=$src/$build/bench/zip_bench

mkdir -p "$work"
corpus=$work/corpus
if [[ ! -f $work/corpus.done ]]; then
    rm -rf "$corpus" && mkdir -p "$corpus"
    /usr/bin/python3 bench/make_corpus.py "$corpus"
    touch "$work/corpus.done"
fi
total=$(du -sb "$corpus" | cut -f1)

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maxof() { sort -g | tail -1; }
# Runs a command under /usr/bin/time; appends "wall cpu rss_kib" to the file named first.
timed() {
    local into=$1
    shift
    /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" ||
        { cat "$work/err.txt" >&2; exit 1; }
    awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time.txt" >>"$into"
}
col() { awk -v c="$2" '{ print $c }' "$1"; } # column c of a results file

echo "== archive: pack, verify, restore (${rounds} rounds, corpus $(ls "$corpus" | wc -l) files, $total bytes)"
rm -f "$work"/r.*
for ((r = 1; r <= rounds; r++)); do
    rm -f "$work/a.zip" "$work/z.zip"
    timed "$work/r.pack-ours" "$engine" pack "$corpus" "$work/a.zip" "$password"
    timed "$work/r.pack-zip" bash -c "cd '$corpus' && zip -9 -q -X '$work/z.zip' *"
    timed "$work/r.verify-7z" 7z t -bso0 -bsp0 "-p$password" "$work/a.zip"
    timed "$work/r.verify-ours" "$engine" verify "$work/a.zip" - "$password"
    rm -rf "$work/out"
    timed "$work/r.restore-ours" "$engine" unpack "$work/a.zip" "$work/out" "$password"
    diff -r "$corpus" "$work/out" >/dev/null || { echo "restore differs from the corpus" >&2; exit 1; }
    rm -rf "$work/out"
    timed "$work/r.restore-7z" 7z x -bso0 -bsp0 "-p$password" "-o$work/out" "$work/a.zip"
    rm -rf "$work/out"
    echo "round $r done"
done
size_ours=$(stat -c %s "$work/a.zip")
size_zip=$(stat -c %s "$work/z.zip")

echo "== FTP: ${ftp_mib} MiB, ${rounds} rounds"
[[ -n "${LARGE:-}" ]] || export SKIP_LARGE=1
BENCH_BUILD=$build bash bench/ftp_bench.sh "$ftp_mib" "$rounds" | tee "$work/ftp.txt"

echo "== sorting 20,000 rows"
QT_QPA_PLATFORM=offscreen "$src/$build/bench/sort_bench" 20000 2>/dev/null | tee "$work/sort.txt"

ftp_field() { grep "^$1" "$work/ftp.txt" | awk -v f="$2" '{ print $f }'; }
m() { col "$work/r.$1" "$2" | median; }
gib=$(awk -v b="$total" 'BEGIN { print b / 1073741824 }')
{
    echo "| Step | Vaultry | Peer | Ratio | Target |"
    echo "|---|---|---|---|---|"
    awk -v a="$(ftp_field upload: 3)" -v b="$(ftp_field upload: 5)" 'BEGIN {
        printf "| FTP upload, %s MiB, vsftpd on loopback | %.0f MB/s | curl %.0f MB/s | %.2f× | ≥ 1.0× |\n", '"$ftp_mib"', a, b, a / b }'
    awk -v a="$(ftp_field download: 3)" -v b="$(ftp_field download: 5)" 'BEGIN {
        printf "| FTP download, same file and server | %.0f MB/s | curl %.0f MB/s | %.2f× | ≥ 1.0× |\n", a, b, a / b }'
    awk -v a="$(ftp_field "upload CPU" 5)" -v b="$(ftp_field "upload CPU" 7)" 'BEGIN {
        printf "| CPU per GiB uploaded | %.2f s | curl %.2f s | %.2f× | — |\n", a, b, b / a }'
    awk -v a="$(ftp_field "download CPU" 5)" -v b="$(ftp_field "download CPU" 7)" 'BEGIN {
        printf "| CPU per GiB downloaded | %.2f s | curl %.2f s | %.2f× | — |\n", a, b, b / a }'
    awk -v a="$(m pack-ours 1)" -v b="$(m pack-zip 1)" -v ca="$(m pack-ours 2)" -v cb="$(m pack-zip 2)" \
        -v sa="$size_ours" -v sb="$size_zip" 'BEGIN {
        printf "| Packing the %.0f MB corpus (wall; AES on, zip -9 without) | %.1f s (CPU %.1f s) | zip -9 %.1f s (CPU %.1f s) | %.2f× speed (CPU %.2f×), %.3f× size | ≥ 3× speed, ≤ 1.0× size |\n", '"$total"' / 1e6, a, ca, b, cb, b / a, cb / ca, sa / sb }'
    awk -v a="$(m verify-ours 1)" -v b="$(m verify-7z 1)" -v ca="$(m verify-ours 2)" -v cb="$(m verify-7z 2)" 'BEGIN {
        printf "| Verifying our AES archive (read and check all) | %.2f s (CPU %.2f s) | 7z t %.2f s (CPU %.2f s) | %.2f× (CPU %.2f×) | — |\n", a, ca, b, cb, b / a, cb / ca }'
    awk -v a="$(m restore-ours 1)" -v b="$(m restore-7z 1)" -v ca="$(m restore-ours 2)" -v cb="$(m restore-7z 2)" 'BEGIN {
        printf "| Restoring the same archive | %.2f s (CPU %.2f s) | 7z x %.2f s (CPU %.2f s) | %.2f× (CPU %.2f×) | ≥ 1.0× |\n", a, ca, b, cb, b / a, cb / ca }'
    awk -v a="$(m restore-ours 2)" -v b="$(m restore-7z 2)" -v g="$gib" 'BEGIN {
        printf "| CPU per GiB restored | %.2f s | 7z x %.2f s | %.2f× | — |\n", a / g, b / g, b / a }'
    awk -v f="$(grep '^peak RSS' "$work/ftp.txt" | awk '{ print $4 }')" \
        -v fc="$(grep '^peak RSS' "$work/ftp.txt" | awk '{ print $7 }')" \
        -v p="$(col "$work/r.pack-ours" 3 | maxof)" -v pz="$(col "$work/r.pack-zip" 3 | maxof)" \
        -v u="$(col "$work/r.restore-ours" 3 | maxof)" -v u7="$(col "$work/r.restore-7z" 3 | maxof)" 'BEGIN {
        printf "| Peak RSS: FTP / packing / restore | %.1f / %.1f / %.1f MiB | curl %.1f, zip %.1f, 7z %.1f MiB | — | ≤ 64 MiB |\n", f, p / 1024, u / 1024, fc, pz / 1024, u7 / 1024 }'
    awk '/^slowest/ { printf "| Sorting 20,000 listed backups by a column | %.0f ms (CPU %.0f ms) | — | — | ≤ 100 ms |\n", $2, $5 }' "$work/sort.txt"
} >"$work/table.md"

if [[ -n "${LARGE:-}" ]]; then
    echo "== 4.5 GiB round trip: memory"
    big=$work/large
    rm -rf "$big" && mkdir -p "$big/data"
    truncate -s $((4608 * 1024 * 1024)) "$big/data/huge.dat"
    rm -f "$big/l.zip" "$big/l.rss"
    timed "$big/l.rss" "$engine" pack "$big/data" "$big/l.zip" "$password"
    timed "$big/l.rss" "$engine" unpack "$big/l.zip" "$big/out" "$password"
    cmp -s "$big/data/huge.dat" "$big/out/huge.dat" || { echo "4.5 GiB round trip differs" >&2; exit 1; }
    awk 'NR == 1 { p = $3 } NR == 2 { u = $3 } END {
        printf "| Peak RSS, 4.5 GiB file: packing / restore | %.1f / %.1f MiB | — | — | ≤ 64 MiB |\n", p / 1024, u / 1024 }' \
        "$big/l.rss" >>"$work/table.md"
    rm -rf "$big"
    # The FTP side of the 4.5 GiB round trip ran in ftp_bench.sh above.
    grep '^4.5 GiB:' "$work/ftp.txt" | sed 's/.*peak RSS \([0-9.]*\) \/ \([0-9.]*\) MiB/\1 \2/' |
        awk '{ printf "| Peak RSS, 4.5 GiB file over FTP: download / upload | %.1f / %.1f MiB | — | — | ≤ 64 MiB |\n", $1, $2 }' \
            >>"$work/table.md"
fi

if [[ -n "${LINK:-}" ]]; then
    echo "== a backup through the windows over a shaped link"
    BENCH_BUILD=$build CORPUS=$corpus bash bench/link_bench.sh | tee "$work/link.txt"
fi

echo "== throughput against file size"
data=$work/throughput.dat
echo "# MiB upload_ours upload_curl download_ours download_curl restore_ours restore_7z (MB/s)" >"$data"
sizes=$(printf '%s\n' $ftp_sizes $zip_sizes | sort -gu)
for mib in $sizes; do
    up="? ?" down="? ?" rest="? ?"
    if [[ " $ftp_sizes " == *" $mib "* ]]; then
        BENCH_BUILD=$build SKIP_LARGE=1 bash bench/ftp_bench.sh "$mib" 1 >"$work/ftp-$mib.txt"
        up=$(grep '^upload:' "$work/ftp-$mib.txt" | awk '{ print $3, $5 }')
        down=$(grep '^download:' "$work/ftp-$mib.txt" | awk '{ print $3, $5 }')
    fi
    if [[ " $zip_sizes " == *" $mib "* ]]; then
        # One file of that size, of the corpus's mix of text and incompressible data.
        rm -rf "$work/one" && mkdir -p "$work/one"
        while (($(stat -c %s "$work/one/data.bin" 2>/dev/null || echo 0) < mib * 1048576)); do
            cat "$corpus"/table0[0-3].dbf "$corpus"/blob0[0-1].bin >>"$work/one/data.bin"
        done
        truncate -s $((mib * 1048576)) "$work/one/data.bin"
        rm -f "$work/one.zip" "$work/one.r"
        "$engine" pack "$work/one" "$work/one.zip" "$password" 2>/dev/null
        rm -rf "$work/out" && timed "$work/one.r" "$engine" unpack "$work/one.zip" "$work/out" "$password"
        rm -rf "$work/out" && timed "$work/one.r" 7z x -bso0 -bsp0 "-p$password" "-o$work/out" "$work/one.zip"
        rm -rf "$work/out" "$work/one" "$work/one.zip"
        rest=$(awk -v b=$((mib * 1048576)) '{ t[NR] = $1 } END { printf "%.1f %.1f", b / t[1] / 1e6, b / t[2] / 1e6 }' "$work/one.r")
    fi
    echo "$mib $up $down $rest" | tee -a "$data"
done
mkdir -p docs
gnuplot <<PLOT
set terminal pngcairo size 900,540 font "DejaVu Sans,10"
set output "docs/throughput.png"
set title "Throughput against file size, $(nproc) cores, one run (loopback FTP to vsftpd; AES-256 zip)"
set xlabel "file size (MiB)"
set ylabel "MB/s (10^6 bytes per second)"
set logscale x 2
set key outside right
set grid
set datafile missing "?"
plot "$data" using 1:2 with linespoints title "upload: Vaultry", \
     "" using 1:3 with linespoints title "upload: curl", \
     "" using 1:4 with linespoints title "download: Vaultry", \
     "" using 1:5 with linespoints title "download: curl", \
     "" using 1:6 with linespoints title "restore: Vaultry", \
     "" using 1:7 with linespoints title "restore: 7z x"
PLOT

echo
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(free -g | awk '/^Mem/ { print $2 }') GiB RAM, load $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$work/table.md"
if [[ -n "${LINK:-}" ]]; then
    grep '^link ' "$work/link.txt"
fi
echo "plot: docs/throughput.png (data $data)"
