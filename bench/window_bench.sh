#!/usr/bin/env bash
# A backup and a restore of one big file through the program's own windows, as a user makes
# them, against a vsftpd and the reference login service on 127.0.0.1, with the peers on the
# same archive and server in the same run: the upload against `curl -T`, the download against
# `curl`, the unpack against `7z x`. The program runs under Xvfb and xdotool plays the user;
# each step is timed from the click that starts it to the window or box that ends it, so the
# times carry up to 0.3 s of polling; the upload's also holds the listing and renaming after it.
#   bench/window_bench.sh [size_mb=4900]
# Needs root (vsftpd logs in the system user vaultrywin, created if missing), Xvfb, xdotool,
# curl and 7z, and about five times the size free in the temporary folder. The data is random,
# so the archive is as large as the file (stored entries, AES on).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

size_mb=${1:-4900}
build=${BENCH_BUILD:-build-window-bench}
login_user=alice
login_password=window-bench-pass

# The login hands the FTP password out scrambled, which takes letters, digits, "_" and "!";
# a user of its own keeps the tests' vaultryftp and its password as they are.
VSFTPD_USER=vaultrywin VSFTPD_PASSWORD=Vaultry_Bench_1 source bench/vsftpd_env.sh
for tool in Xvfb xdotool curl 7z /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "window_bench.sh needs $tool" >&2; exit 1; }
done
source bench/bench_build.sh
source bench/window_env.sh
bench_build "$build" vaultry ftp_bench
exe="$repo/$build/src/vaultry"
ftp_bench="$repo/$build/bench/ftp_bench"

work=$(mktemp -d)
start_vsftpd "$work/root"
ftproot="$work/root/$login_user"
mkdir -p "$ftproot" "$work/data" "$work/cwd" "$work/restored" "$work/7z"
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
bytes=$(stat -c %s "$work/data/big.dat")

start_xvfb

now() { date +%s.%N; }
source scripts/xdo_user.sh
wait_gone() {
    local deadline=$((SECONDS + ${2:-3600}))
    until gone "$1"; do
        ((SECONDS < deadline)) || { echo "window '$1' stayed" >&2; exit 1; }
        sleep 0.1
    done
}
# run_screen TITLE ARG...: starts the program with ARG... in the working folder, logs in and
# waits until the screen TITLE has connected; its window id goes in `screen`, its pid in `app`.
run_screen() {
    local title=$1
    shift
    (cd "$work/cwd" && exec "$exe" "$@") &
    app=$!
    pids+=($app)
    type_login "$login_user" "$login_password"
    press_login_ok
    screen=$(wait_window "$title")
    wait_gone '^Connecting' 60
}
# The time the box that ends a step shows.
box_shown() { wait_window '^Vaultry 1.0$' 3600 >/dev/null && now; }
# Answers that box, which ends the program.
answer_box() {
    xdotool key Return
    wait "$app" 2>/dev/null || true
}
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }
curl_timed() { /usr/bin/time -f '%e' curl -s --user "$user:$password" "$@" 2>&1 >/dev/null | tail -1; }
# On a virtual machine the first write into memory the guest never used costs several times a
# later one (here 2 s per GB against 0.3 s), so whichever step writes first would pay for the
# others. Each timed step gets memory that has been written once: a file of the size it writes
# is written and removed before it.
warm() {
    head -c "$1" /dev/zero >"$work/warm"
    rm -f "$work/warm"
    sync
}
sevenz_x() {
    warm "$bytes"
    /usr/bin/time -f '%e' 7z x -bso0 -bsp0 "-p$login_password" "-o$work/7z" "$archive" 2>&1 | tail -1
    rm -rf "$work/7z"
}

# ---- the backup: Go in the archive window packs and checks; then the upload ----
run_screen 'Send File to Server' to "$work/data" big
sleep 1
click_at "$screen" 105 62
zip=$(wait_window '^Backup Progress$')
# Packing writes the archive, the upload the server's copy.
warm "$((2 * bytes))"
t0=$(now)
click_at "$zip" 309 208
wait_gone '^Backup Progress$'
t1=$(now)
t2=$(box_shown)
answer_box
pack=$(seconds "$t0" "$t1")
upload=$(seconds "$t1" "$t2")
archive="$ftproot/big.ulb"
[[ -f "$archive" ]] || { echo "no backup arrived" >&2; exit 1; }
archive_bytes=$(stat -c %s "$archive")
bytes=$archive_bytes

warm "$bytes"
curl_up=$(curl_timed -T "$archive" "ftp://127.0.0.1:$port/curl.ulb")
# The same upload by our FTP client alone, without the windows around it.
warm "$bytes"
read -r client_up _ < <("$ftp_bench" put 127.0.0.1 "$port" "$user" "$password" "$archive" client.ulb)
rm -f "$ftproot/../client.ulb"
warm "$bytes"
curl_down=$(curl_timed -o "$work/curl-down.ulb" "ftp://127.0.0.1:$port/curl.ulb")
rm -f "$work/curl-down.ulb" "$ftproot/../curl.ulb"
# 7-Zip unpacks before and after ours; its time is the mean of the two.
sevenz_before=$(sevenz_x)

# ---- the restore: Download, then Go in the restore window ----
run_screen 'Get File From Server' from "$work/restored"
sleep 0.5
click_at "$screen" 100 45  # the only row
click_at "$screen" 228 345 # Next
warm "$bytes"
t3=$(now)
click_at "$screen" 315 335 # Download
# The download has ended when the whole archive is in the program's work folder and the
# window's own title, replaced by the percentage during the transfer, is back.
downloaded() {
    local f
    f=$(ls "$work"/cwd/vaultry-work-*/big.ulb 2>/dev/null | head -n1)
    [[ -n "$f" && $(stat -c %s "$f") -eq $archive_bytes && -z "$(window '^Complete')" ]]
}
deadline=$((SECONDS + 3600))
until downloaded; do
    ((SECONDS < deadline)) || { echo "the download did not end" >&2; exit 1; }
    sleep 0.1
done
t4=$(now)
click_at "$screen" 227 168 # Restore to current data directory
zip=$(wait_window '^Restore Progress$')
warm "$bytes"
t5=$(now)
click_at "$zip" 309 208
t6=$(box_shown)
answer_box
download=$(seconds "$t3" "$t4")
unpack=$(seconds "$t5" "$t6")
cmp -s "$work/data/big.dat" "$work/restored/big.dat" || { echo "the restore differs" >&2; exit 1; }
rm -rf "$work/restored"

sevenz_after=$(sevenz_x)
sevenz=$(awk -v a="$sevenz_before" -v b="$sevenz_after" 'BEGIN { print (a + b) / 2 }')

echo "through the windows, one ${size_mb} MB random file, archive $archive_bytes bytes, vsftpd on 127.0.0.1"
printf '| Step | Vaultry | Peer | Ratio |\n|---|---|---|---|\n'
awk -v o="$upload" -v c="$curl_up" -v b="$bytes" 'BEGIN { printf "| Upload | %.1f s (%.0f MB/s) | curl -T %.1f s (%.0f MB/s) | %.2f× |\n", o, b / o / 1e6, c, b / c / 1e6, c / o }'
awk -v o="$client_up" -v c="$curl_up" -v b="$bytes" 'BEGIN { printf "| Upload by our FTP client alone | %.1f s (%.0f MB/s) | curl -T %.1f s | %.2f× |\n", o, b / o / 1e6, c, c / o }'
awk -v o="$download" -v c="$curl_down" -v b="$bytes" 'BEGIN { printf "| Download | %.1f s (%.0f MB/s) | curl %.1f s (%.0f MB/s) | %.2f× |\n", o, b / o / 1e6, c, b / c / 1e6, c / o }'
awk -v o="$unpack" -v c="$sevenz" -v c1="$sevenz_before" -v c2="$sevenz_after" 'BEGIN { printf "| Unpack | %.1f s | 7z x %.1f s (%.1f before, %.1f after) | %.2f× |\n", o, c, c1, c2, c / o }'
awk -v o="$pack" 'BEGIN { printf "| Pack and check (archive window) | %.1f s | — | — |\n", o }'
