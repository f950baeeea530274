#!/usr/bin/env bash
# Uploads and downloads one big random file over FTP on 127.0.0.1, with our client and with
# curl in turn, against a vsftpd started here (as root) with a fresh configuration. Prints the
# median throughput of each, the ratio ours/curl, CPU seconds per GiB of each and peak RSS.
# With --tls the same runs go over explicit FTPS (AUTH TLS, PROT P) against a vsftpd that
# requires it, and curl runs with --ssl-reqd.
# With --cap KIB only our client runs, capped at KIB KiB/s (serv.ini's maxrate), one upload
# and one download, and the achieved rate is printed as a ratio to the cap.
# With --resume it runs the cut-and-resume row instead (bench/resume_row.sh): through a fault
# relay on 127.0.0.2, uncut and with one reset halfway, against curl through the same relay.
#   bench/ftp_bench.sh [--tls] [size_mib=1024] [rounds=3]
#   bench/ftp_bench.sh --cap KIB [size_mib=20]
#   bench/ftp_bench.sh --resume [size_mib=1024] [rounds=3]
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} == --resume ]]; then
    size_mib=${2:-1024}
    rounds=${3:-3}
    build=${BENCH_BUILD:-build-ftp-bench}
    work=$(mktemp -d)
    source bench/vsftpd_env.sh
    source bench/bench_build.sh
    source bench/resume_row.sh
    resume_row
    exit 0
fi

tls=0
if [[ ${1:-} == --tls ]]; then
    tls=1
    shift
fi
cap_kib=0
if [[ ${1:-} == --cap ]]; then
    cap_kib=${2:?--cap needs a rate in KiB/s}
    shift 2
fi
default_mib=1024
if ((cap_kib)); then
    default_mib=20
fi
size_mib=${1:-$default_mib}
rounds=${2:-3}
build=${BENCH_BUILD:-build-ftp-bench}

source bench/vsftpd_env.sh
source bench/bench_build.sh
bench_build "$build" ftp_bench
bench="$PWD/$build/bench/ftp_bench"

work=$(mktemp -d)
mkdir -p "$work/certs"
host=127.0.0.1
tls_conf=""
if ((tls)); then
    # The certificate names localhost, so both clients go there by name.
    sh tests/support/make_test_certs.sh "$work/certs"
    export FTPS_CA="$work/certs/ca.pem"
    host=localhost
    tls_conf="ssl_enable=YES
rsa_cert_file=$work/certs/server.pem
rsa_private_key_file=$work/certs/server.key
force_local_logins_ssl=YES
force_local_data_ssl=YES"
fi
start_vsftpd "$work/root" "$tls_conf"
curl_auth=(--user "$user:$password")
if ((tls)); then
    curl_auth+=(--ssl-reqd --cacert "$FTPS_CA")
fi

echo "making a ${size_mib} MiB random file"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/source.bin"
bytes=$(stat -c %s "$work/source.bin")
url="ftp://$host:$port"

# MB/s (10^6 bytes) of one timed command
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# CPU seconds (user + system) per GiB moved
per_gib() { awk -v b="$bytes" -v c="$1" 'BEGIN { printf "%.3f", c / (b / 1073741824) }'; }
# curl under /usr/bin/time: "wall user+system peak_kib"
curl_timed() {
    local out
    out=$(/usr/bin/time -f '%e %U %S %M' curl -s "$@" 2>&1 >/dev/null | tail -1)
    awk '{ printf "%s %.3f %s\n", $1, $2 + $3, $4 }' <<<"$out"
}

# Dirty pages from the previous transfer are written back first (sync), so that no run pays
# for another's writes; who goes first alternates between rounds.
ours_put() {
    sync
    read -r secs _ kib cpu < <("$bench" put "$host" "$port" "$user" "$password" "$work/source.bin" ours.bin)
    ours_up+=("$(rate "$secs")") && rss+=("$kib") && ours_up_cpu+=("$(per_gib "$cpu")")
}
curl_put() {
    sync
    read -r secs cpu kib < <(curl_timed "${curl_auth[@]}" -T "$work/source.bin" "$url/curl.bin")
    curl_up+=("$(rate "$secs")") && curl_up_cpu+=("$(per_gib "$cpu")") && curl_rss+=("$kib")
}
ours_get() {
    rm -f "$work/down.bin" && sync
    read -r secs _ kib cpu < <("$bench" get "$host" "$port" "$user" "$password" "$work/down.bin" ours.bin)
    ours_down+=("$(rate "$secs")") && rss+=("$kib") && ours_down_cpu+=("$(per_gib "$cpu")")
    if [[ ${#ours_down[@]} -eq 1 ]]; then
        cmp -s "$work/source.bin" "$work/down.bin" || { echo "round trip differs" >&2; exit 1; }
    fi
}
curl_get() {
    rm -f "$work/down.bin" && sync
    read -r secs cpu kib < <(curl_timed "${curl_auth[@]}" -o "$work/down.bin" "$url/curl.bin")
    curl_down+=("$(rate "$secs")") && curl_down_cpu+=("$(per_gib "$cpu")") && curl_rss+=("$kib")
}

# The capped run: the time from the transfer command to its end against the cap, each way.
if ((cap_kib)); then
    cap=$((cap_kib * 1024))
    read -r up_secs _ < <(FTP_MAXRATE=$cap "$bench" put "$host" "$port" "$user" "$password" "$work/source.bin" capped.bin)
    rm -f "$work/down.bin" && sync
    read -r down_secs _ < <(FTP_MAXRATE=$cap "$bench" get "$host" "$port" "$user" "$password" "$work/down.bin" capped.bin)
    cmp -s "$work/source.bin" "$work/down.bin" || { echo "capped round trip differs" >&2; exit 1; }
    for dir in upload download; do
        secs=$([[ $dir == upload ]] && echo "$up_secs" || echo "$down_secs")
        awk -v b="$bytes" -v s="$secs" -v c="$cap" -v d="$dir" \
            'BEGIN { printf "capped %s: %.1f KiB/s in %.2f s, cap %d KiB/s, achieved/cap %.3f\n", d, b / s / 1024, s, c / 1024, b / s / c }'
    done
    exit 0
fi

ours_up=() curl_up=() ours_down=() curl_down=() rss=() curl_rss=()
ours_up_cpu=() curl_up_cpu=() ours_down_cpu=() curl_down_cpu=()
for round in $(seq "$rounds"); do
    if ((round % 2)); then
        ours_put && curl_put && ours_get && curl_get
    else
        curl_put && ours_put && curl_get && ours_get
    fi
    echo "round $round: up ours ${ours_up[-1]} curl ${curl_up[-1]}  down ours ${ours_down[-1]} curl ${curl_down[-1]} MB/s"
done

# Counts past 4 GiB: a sparse 4.5 GiB file down and up again with our client (SKIP_LARGE=1 skips).
if [[ -z "${SKIP_LARGE:-}" ]]; then
    large=$((4608 * 1024 * 1024))
    truncate -s "$large" "$work/root/large.bin"
    rm -f "$work/down.bin" && sync
    read -r secs got lrss1 _ < <("$bench" get "$host" "$port" "$user" "$password" "$work/down.bin" large.bin)
    [[ $got -eq $large && $(stat -c %s "$work/down.bin") -eq $large ]] ||
        { echo "4.5 GiB download: counted $got, file $(stat -c %s "$work/down.bin")" >&2; exit 1; }
    rm -f "$work/root/large.bin" && sync
    read -r secs2 sent lrss2 _ < <("$bench" put "$host" "$port" "$user" "$password" "$work/down.bin" large.bin)
    [[ $sent -eq $large && $(stat -c %s "$work/root/large.bin") -eq $large ]] ||
        { echo "4.5 GiB upload: counted $sent, file $(stat -c %s "$work/root/large.bin")" >&2; exit 1; }
    awk -v b="$large" -v d="$secs" -v u="$secs2" -v r1="$lrss1" -v r2="$lrss2" \
        'BEGIN { printf "4.5 GiB: download %.1f MB/s, upload %.1f MB/s, byte counts exact, peak RSS %.1f / %.1f MiB\n", b / d / 1e6, b / u / 1e6, r1 / 1024, r2 / 1024 }'
    rm -f "$work/root/large.bin" "$work/down.bin"
fi

mu=$(printf '%s\n' "${ours_up[@]}" | median)
cu=$(printf '%s\n' "${curl_up[@]}" | median)
md=$(printf '%s\n' "${ours_down[@]}" | median)
cd_=$(printf '%s\n' "${curl_down[@]}" | median)
peak=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
curl_peak=$(printf '%s\n' "${curl_rss[@]}" | sort -n | tail -1)
muc=$(printf '%s\n' "${ours_up_cpu[@]}" | median)
cuc=$(printf '%s\n' "${curl_up_cpu[@]}" | median)
mdc=$(printf '%s\n' "${ours_down_cpu[@]}" | median)
cdc=$(printf '%s\n' "${curl_down_cpu[@]}" | median)
echo "$( ((tls)) && echo "FTPS, " )file ${size_mib} MiB, ${rounds} rounds, medians in MB/s (10^6 bytes/s)"
awk -v a="$mu" -v b="$cu" 'BEGIN { printf "upload:   ours %.1f  curl %.1f  ours/curl %.2f\n", a, b, a / b }'
awk -v a="$md" -v b="$cd_" 'BEGIN { printf "download: ours %.1f  curl %.1f  ours/curl %.2f\n", a, b, a / b }'
awk -v a="$muc" -v b="$cuc" 'BEGIN { printf "upload CPU s/GiB:   ours %.3f  curl %.3f\n", a, b }'
awk -v a="$mdc" -v b="$cdc" 'BEGIN { printf "download CPU s/GiB: ours %.3f  curl %.3f\n", a, b }'
awk -v k="$peak" -v c="$curl_peak" 'BEGIN { printf "peak RSS: ours %.1f MiB  curl %.1f MiB\n", k / 1024, c / 1024 }'
