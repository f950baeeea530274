#!/usr/bin/env bash
# The upload of one big archive through the program's windows, by our FTP client alone and by
# `curl -T`, all three reading it from the same page-cache state: first with the cache dropped
# (each reads from disk), then with the archive just read (each reads from memory). The
# program's archive is made beforehand: a first Send packs it and is refused by the server (the
# user's folder is made read-only for it), the program keeps the archive, and the Send that is
# timed sends that kept archive without packing again. vsftpd and the reference login service
# run on 127.0.0.1; vsftpd's own log gives each upload's rate as the server saw it.
#   bench/cache_bench.sh [size_mb=4900]
# Needs root (dropping the page cache; vsftpd's system user vaultrywin), Xvfb, xdotool, curl,
# and about four times the size free in the temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

size_mb=${1:-4900}
build=${BENCH_BUILD:-build-window-bench}
login_user=alice
login_password=cache-bench-pass

work=$(mktemp -d)
VSFTPD_USER=vaultrywin VSFTPD_PASSWORD=Vaultry_Bench_1 source bench/vsftpd_env.sh
for tool in Xvfb xdotool curl; do
    command -v "$tool" >/dev/null || { echo "cache_bench.sh needs $tool" >&2; exit 1; }
done
source bench/bench_build.sh
source bench/window_env.sh
bench_build "$build" vaultry ftp_bench
exe="$repo/$build/src/vaultry"
ftp_bench="$repo/$build/bench/ftp_bench"

start_vsftpd "$work/root" "xferlog_enable=YES
xferlog_std_format=NO
vsftpd_log_file=$work/vsftpd.log"
ftproot="$work/root/$login_user"
mkdir -p "$ftproot" "$work/data" "$work/cwd"
chmod 777 "$ftproot"

pids=()
stop_all() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    stop_vsftpd
}
trap stop_all EXIT

start_login_service "$login_user" "$login_password" "$user" "$password"
printf '[SERVER]\nport=%s\nhost=127.0.0.1\npassive=1\nbinary=1\ntimeout=60\n' "$port" \
    >"$repo/$build/src/serv.ini"

echo "making a ${size_mb} MB random file"
head -c "$((size_mb * 1000000))" /dev/urandom >"$work/data/big.dat"

start_xvfb

now() { date +%s.%N; }
source scripts/xdo_user.sh
# The box that ends a step, focused and answered; the program goes on or ends as it says.
answer_box() {
    wait_window '^Vaultry 1.0$' 3600 >/dev/null
    xdotool key Return
    wait_gone '^Vaultry 1.0$'
}
# CPU seconds (user and system) a process has used so far.
cpu_of() { awk -v t="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$1/stat"; }
logged() { sed -n 's/.*OK UPLOAD: .*, \([0-9.]*\)Kbyte\/sec$/\1/p' "$work/vsftpd.log" | tail -1; }
# cache cold|warm FILE: the page cache dropped whole, and for warm FILE read back into it. Both
# start each upload from the same free memory: the server's copy lands in pages nobody else
# holds, whatever the runs before left in the cache (the packing's data and archive, a copy
# of an earlier run).
cache() {
    sync
    echo 1 >/proc/sys/vm/drop_caches
    if [[ $1 == warm ]]; then
        cat "$2" >/dev/null
    fi
}

# through_windows MODE: packs, is refused, then sends the kept archive with the cache in MODE.
# Sets win_secs (Send to "Upload is complete."), win_rate (KiB/s, vsftpd's log), and win_cpu
# and x_cpu, the CPU seconds the program and the X server used meanwhile.
through_windows() {
    local screen archive t0 t1 c0 x0
    (cd "$work/cwd" && exec "$exe" to "$work/data" big 2>>"$work/app.err") &
    app=$!
    pids+=("$app")
    type_login "$login_user" "$login_password"
    press_login_ok
    screen=$(wait_window 'Send File to Server$')
    wait_gone '^Connecting' 60
    sleep 1
    chmod 555 "$ftproot"
    click_at "$screen" 105 62
    click_at "$(wait_window '^Backup Progress$')" 309 208
    wait_gone '^Backup Progress$' 3600
    answer_box # the refusal; the archive stays for the next try
    chmod 777 "$ftproot"
    archive=$(find "$work/cwd" -path '*/vaultry-work-*/big*' -type f | head -n1)
    cache "$1" "$archive"
    c0=$(cpu_of "$app") x0=$(cpu_of "$xvfb")
    t0=$(now)
    click_at "$screen" 105 62
    wait_window '^Vaultry 1.0$' 3600 >/dev/null
    t1=$(now)
    win_cpu=$(awk -v a="$c0" -v b="$(cpu_of "$app")" 'BEGIN { printf "%.1f", b - a }')
    x_cpu=$(awk -v a="$x0" -v b="$(cpu_of "$xvfb")" 'BEGIN { printf "%.1f", b - a }')
    [[ -z "$(window '^Backup Progress$')" ]] || { echo "the kept archive was packed again" >&2; exit 1; }
    answer_box
    wait "$app" 2>/dev/null || true
    [[ -f "$ftproot/big.ulb" ]] || { echo "no backup arrived" >&2; exit 1; }
    win_secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
    win_rate=$(logged)
}

rows=()
for mode in cold warm; do
    echo "== $mode"
    through_windows "$mode"
    archive="$ftproot/big.ulb"
    bytes=$(stat -c %s "$archive")
    cache "$mode" "$archive"
    read -r client_secs _ _ client_cpu < <("$ftp_bench" put 127.0.0.1 "$port" "$user" "$password" "$archive" client.ulb)
    client_rate=$(logged)
    rm -f "$work/root/client.ulb"
    cache "$mode" "$archive"
    curl_secs=$(curl -s -S -w '%{time_total}' -o /dev/null --user "$user:$password" \
        -T "$archive" "ftp://127.0.0.1:$port/curl.ulb")
    curl_rate=$(logged)
    rm -f "$work/root/curl.ulb" "$archive"
    rows+=("$(awk -v m="$mode" -v ws="$win_secs" -v wr="$win_rate" -v wc="$win_cpu" -v xc="$x_cpu" \
        -v cs="$client_secs" -v cr="$client_rate" -v cc="$client_cpu" -v us="$curl_secs" -v ur="$curl_rate" 'BEGIN {
        printf "| %s | %.1f s (server %.0f MB/s), CPU %.1f s + X %.1f s | %.1f s (server %.0f MB/s), CPU %.1f s | %.1f s (server %.0f MB/s) | %.2f× | %.2f× |",
            m, ws, wr * 1.024e-3, wc, xc, cs, cr * 1.024e-3, cc, us, ur * 1.024e-3, wr / ur, cr / ur }')")
    echo "${rows[-1]}"
done

echo "one ${size_mb} MB random file, archive $bytes bytes, vsftpd on 127.0.0.1, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| Page cache | Through the windows, Send to the box | Our client alone | curl -T | Windows/curl (server's rates) | Client/curl |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
