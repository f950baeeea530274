#!/usr/bin/env bash
# A backup of the bench corpus through the program's own windows over a real, shaped link: a
# network namespace of its own, joined to this one by a veth pair with a private address pair,
# vsftpd inside it, and both directions shaped with tbf to each rate in turn. Per rate it sets
# the backup (from the click on Send to the box "Upload is complete.") beside the stages it is
# made of: packing with its read-back check, as the archive window's summary gives them, and
# `curl -T` of the same archive over the same link. A second backup runs with serv.ini's
# maxrate at half the link's rate; vsftpd's own log gives the rate it achieved. Only the
# login service stays on 127.0.0.1; the namespace, the pair and its qdiscs go at the end, also
# when the run fails.
#   bench/link_bench.sh [--rates 1000,100,20]
# Needs root (namespaces, tc, and vsftpd's system user vaultrywin), Xvfb, xdotool and curl.
# BENCH_BUILD names the build folder; CORPUS an existing corpus folder to use instead of making
# one with bench/make_corpus.py. The last lines, one per rate, are read by other tools:
#   link 1000 Mbit/s: backup 5.1 s, slowest stage 3.5 s, ratio 1.46
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

rates=1000,100,20
while (($#)); do
    case $1 in
    --rates)
        rates=${2:?--rates needs a list such as 100,20}
        shift 2
        ;;
    *)
        echo "usage: bench/link_bench.sh [--rates 1000,100,20]" >&2
        exit 2
        ;;
    esac
done
IFS=, read -r -a rate_list <<<"$rates"
for mbit in "${rate_list[@]}"; do
    [[ $mbit =~ ^[1-9][0-9]*$ ]] || { echo "not a rate in Mbit/s: '$mbit'" >&2; exit 2; }
done

build=${BENCH_BUILD:-build-link-bench}
login_user=alice
login_password=link-bench-pass
# The pair's own names and a /30 that nothing else here uses.
ns=vaultry-link-$$
host_end=vlb$$h
ns_end=vlb$$n
host_addr=10.213.77.1
ns_addr=10.213.77.2
if ip -br addr | grep -q '10\.213\.77\.'; then
    echo "10.213.77.0/30 is in use on this machine" >&2
    exit 1
fi

work=$(mktemp -d)
VSFTPD_USER=vaultrywin VSFTPD_PASSWORD=Vaultry_Bench_1 VSFTPD_HOST=$ns_addr VSFTPD_NETNS=$ns \
    source bench/vsftpd_env.sh
for tool in Xvfb xdotool curl ip tc; do
    command -v "$tool" >/dev/null || { echo "link_bench.sh needs $tool" >&2; exit 1; }
done

pids=()
link_made=0
clean_up() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    stop_vsftpd
    if ((link_made)); then
        # Deleting one end removes the pair, and the qdiscs with it.
        ip link del "$host_end" 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
    fi
}
trap clean_up EXIT
trap 'exit 130' INT TERM

source bench/bench_build.sh
source bench/window_env.sh
bench_build "$build" vaultry
exe="$repo/$build/src/vaultry"

link_made=1
ip netns add "$ns"
ip link add "$host_end" type veth peer name "$ns_end"
ip link set "$ns_end" netns "$ns"
ip addr add "$host_addr/30" dev "$host_end"
ip link set "$host_end" up
ip -n "$ns" addr add "$ns_addr/30" dev "$ns_end"
ip -n "$ns" link set "$ns_end" up
ip -n "$ns" link set lo up

# shape MBIT: tbf on the egress of both ends. The bucket holds 4 ms at the rate (at least
# 32 KiB), enough for a full 1 Gbit/s at a 250 Hz timer; the queue holds half a second (at
# least 8 MiB), more than TCP keeps in flight here, so the shaper delays and does not drop.
shape() {
    local bytes_per_s=$(($1 * 1000000 / 8))
    local burst=$((bytes_per_s / 250 > 32768 ? bytes_per_s / 250 : 32768))
    local limit=$((bytes_per_s / 2 > 8388608 ? bytes_per_s / 2 : 8388608))
    tc qdisc replace dev "$host_end" root tbf rate "${1}mbit" burst "$burst" limit "$limit"
    tc -n "$ns" qdisc replace dev "$ns_end" root tbf rate "${1}mbit" burst "$burst" limit "$limit"
}
dropped() {
    { tc -s qdisc show dev "$host_end"; tc -n "$ns" -s qdisc show dev "$ns_end"; } |
        awk '/dropped/ { gsub(",", ""); n += $7 } END { print n + 0 }'
}

# vsftpd's own log gives each upload's rate as the server saw it.
vsftpd_started=1
start_vsftpd "$work/root" "xferlog_enable=YES
xferlog_std_format=NO
vsftpd_log_file=$work/vsftpd.log" || vsftpd_started=0
trap clean_up EXIT # start_vsftpd sets a trap of its own, which would leave the pair behind
((vsftpd_started)) || exit 1
ftproot="$work/root/$login_user"
mkdir -p "$ftproot" "$work/cwd"
chmod 777 "$ftproot"

start_login_service "$login_user" "$login_password" "$user" "$password"
# write_settings KIB: serv.ini beside the program, for the server in the namespace.
write_settings() {
    printf '[SERVER]\nport=%s\nhost=%s\npassive=1\nbinary=1\ntimeout=60\nmaxrate=%s\n' \
        "$port" "$ns_addr" "$1" >"$repo/$build/src/serv.ini"
}

if [[ -n "${CORPUS:-}" ]]; then
    data=$CORPUS
else
    echo "making the bench corpus"
    data="$work/data"
    mkdir -p "$data"
    /usr/bin/python3 bench/make_corpus.py "$data"
fi
corpus_bytes=$(du -sb "$data" | cut -f1)

start_xvfb

now() { date +%s.%N; }
source scripts/xdo_user.sh
# On a virtual machine the first write into memory the guest never used costs several times a
# later one; the timed steps get memory that has been written once (as in window_bench.sh).
warm() {
    head -c "$1" /dev/zero >"$work/warm"
    rm -f "$work/warm"
    sync
}

# backup NAME: one backup of the corpus through the windows, named NAME. Sets backup_secs
# (click on Send to the box at the end), and pack_secs and check_secs from the summary the
# program writes to standard error when its archive is made (empty when it wrote none).
backup() {
    local name=$1 err="$work/app-$1.err" screen zip="" t0 t1 deadline
    (cd "$work/cwd" && exec "$exe" to "$data" 2>"$err") &
    app=$!
    pids+=("$app")
    type_login "$login_user" "$login_password"
    press_login_ok
    screen=$(wait_window 'Send File to Server$')
    wait_gone '^Connecting' 60
    sleep 1
    click_at "$screen" 250 34 # the name
    xdotool key ctrl+a BackSpace
    xdotool type --delay 20 "$name"
    warm "$((2 * corpus_bytes))"
    t0=$(now)
    click_at "$screen" 105 62 # Send File to Server
    # The archive window, if one asks for Go, is answered whenever it shows; the step ends
    # with the box, whatever the order of packing and sending in between.
    deadline=$((SECONDS + 3600))
    until [[ -n "$(window '^Vaultry 1.0$')" ]]; do
        ((SECONDS < deadline)) || { echo "no box ended the backup $name" >&2; exit 1; }
        if [[ -z "$zip" ]]; then
            zip=$(window '^Backup Progress$')
            [[ -n "$zip" ]] && click_at "$zip" 309 208 # Go
        fi
        sleep 0.05
    done
    t1=$(now)
    wait_window '^Vaultry 1.0$' >/dev/null
    xdotool key Return
    wait "$app" 2>/dev/null || true
    [[ -f "$ftproot/$name.ulb" ]] || { echo "the backup $name did not arrive:" >&2; cat "$err" >&2; exit 1; }
    backup_secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    read -r pack_secs check_secs < <(sed -n 's/.*packed in \([0-9.]*\) s, read back in \([0-9.]*\) s.*/\1 \2/p' "$err" | tail -1) || true
}
# The rate vsftpd logged for the last upload, in KiB/s.
logged_rate() { sed -n 's/.*OK UPLOAD: .*, \([0-9.]*\)Kbyte\/sec$/\1/p' "$work/vsftpd.log" | tail -1; }

summary=()
for mbit in "${rate_list[@]}"; do
    echo "== ${mbit} Mbit/s"
    shape "$mbit"
    write_settings 0
    backup "link$mbit"
    archive="$ftproot/link$mbit.ulb"
    archive_bytes=$(stat -c %s "$archive")
    app_rate=$(logged_rate)
    secs=$backup_secs pack=${pack_secs:-} check=${check_secs:-}

    warm "$archive_bytes"
    curl_secs=$(curl -s -S -w '%{time_total}' -o /dev/null --user "$user:$password" \
        -T "$archive" "ftp://$ns_addr:$port/curl.ulb")
    curl_rate=$(logged_rate)
    cmp -s "$archive" "$work/root/curl.ulb" || { echo "curl's copy differs" >&2; exit 1; }
    rm -f "$work/root/curl.ulb"

    cap_kib=$((mbit * 1000000 / 8 / 2 / 1024))
    write_settings "$cap_kib"
    backup "cap$mbit"
    cap_rate=$(logged_rate)
    write_settings 0
    rm -f "$ftproot"/*.ulb

    awk -v m="$mbit" -v b="$archive_bytes" -v s="$secs" -v p="$pack" -v c="$check" \
        -v cs="$curl_secs" -v ar="$app_rate" -v cr="$curl_rate" -v k="$cap_kib" -v kr="$cap_rate" -v ks="$backup_secs" \
        -v kp="${pack_secs:-}" \
        -v d="$(dropped)" 'BEGIN {
        printf "archive %d bytes; the wire alone %.1f s\n", b, b * 8 / (m * 1e6)
        printf "backup, Send to \"Upload is complete.\": %.1f s\n", s
        if (p != "") printf "packing %.1f s + read back %.1f s = %.1f s (the program'\''s summary)\n", p, c, p + c
        else print "packing: the program wrote no summary"
        printf "upload as vsftpd logged it: ours %.0f KiB/s (%.1f s), curl %.0f KiB/s; curl -T %.1f s wall\n", ar, b / 1024 / ar, cr, cs
        printf "capped at %d KiB/s: achieved %.0f KiB/s, achieved/cap %.3f (that backup %.1f s)\n", k, kr, kr / k, ks
        # The upload runs while the archive is packed: a packer slower than the cap sets the pace.
        if (kp != "" && b / 1024 / kp < k)
            printf "  the packer made the archive at %.0f KiB/s, below the cap: it set the pace\n", b / 1024 / kp
        printf "packets dropped by the shapers so far: %d\n", d
    }'
    summary+=("$(awk -v m="$mbit" -v s="$secs" -v p="$pack" -v c="$check" -v cs="$curl_secs" 'BEGIN {
        slowest = (p + c > cs) ? p + c : cs
        printf "link %d Mbit/s: backup %.1f s, slowest stage %.1f s, ratio %.2f", m, s, slowest, s / slowest }')")
done

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s\n' "${summary[@]}"
