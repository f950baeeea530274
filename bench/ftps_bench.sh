#!/usr/bin/env bash
# Uploads and downloads one random file over explicit FTPS (AUTH TLS, PROT P) on 127.0.0.1,
# with our client and with `curl --ssl-reqd` in turn, against one vsftpd started here (as root)
# that requires TLS. Prints the median throughput of each and the ratio ours/curl.
#   bench/ftps_bench.sh [size_mib=256] [rounds=3]
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib=${1:-256}
rounds=${2:-3}
build=${BENCH_BUILD:-build-ftp-bench}
user=vaultryftp
password=Vaultry-Test-1

if [[ $(id -u) -ne 0 ]]; then
    echo "ftps_bench.sh runs vsftpd and needs root" >&2
    exit 1
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAULTRY_BENCH=ON \
    -DVAULTRY_TESTS=OFF -DCMAKE_CXX_FLAGS=-Wno-error=restrict >/dev/null
cmake --build "$build" --target ftp_bench -j2 >/dev/null
bench="$PWD/$build/bench/ftp_bench"

work=$(mktemp -d)
chmod 755 "$work"
vsftpd_pid=""
cleanup() {
    if [[ -n "$vsftpd_pid" ]]; then
        kill "$vsftpd_pid" 2>/dev/null || true
        wait "$vsftpd_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

getent passwd "$user" >/dev/null || useradd -M -d /tmp -s /bin/bash "$user"
echo "$user:$password" | chpasswd
mkdir -p "$work/root" "$work/empty" "$work/certs"
chmod 777 "$work/root"
chmod 755 "$work/empty"
sh tests/support/make_test_certs.sh "$work/certs"
export FTPS_CA="$work/certs/ca.pem"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
chroot_local_user=YES
allow_writeable_chroot=YES
local_root=$work/root
secure_chroot_dir=$work/empty
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
delay_failed_login=0
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=47000
pasv_max_port=47999
pam_service_name=vsftpd
xferlog_enable=NO
ssl_enable=YES
rsa_cert_file=$work/certs/server.pem
rsa_private_key_file=$work/certs/server.key
force_local_logins_ssl=YES
force_local_data_ssl=YES
CONF
/usr/sbin/vsftpd "$work/vsftpd.conf" &
vsftpd_pid=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
done

echo "making a ${size_mib} MiB random file"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/source.bin"
bytes=$(stat -c %s "$work/source.bin")
url="ftp://localhost:$port"
curl_tls=(--ssl-reqd --cacert "$FTPS_CA" --user "$user:$password")

rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ours_put() {
    sync
    read -r secs _ _ < <("$bench" put localhost "$port" "$user" "$password" "$work/source.bin" ours.bin)
    ours_up+=("$(rate "$secs")")
}
curl_put() {
    sync
    curl_up+=("$(rate "$(curl -s "${curl_tls[@]}" -T "$work/source.bin" -w '%{time_total}' "$url/curl.bin")")")
}
ours_get() {
    rm -f "$work/down.bin" && sync
    read -r secs _ _ < <("$bench" get localhost "$port" "$user" "$password" "$work/down.bin" ours.bin)
    ours_down+=("$(rate "$secs")")
    if [[ ${#ours_down[@]} -eq 1 ]]; then
        cmp -s "$work/source.bin" "$work/down.bin" || { echo "round trip differs" >&2; exit 1; }
    fi
}
curl_get() {
    rm -f "$work/down.bin" && sync
    curl_down+=("$(rate "$(curl -s "${curl_tls[@]}" -o "$work/down.bin" -w '%{time_total}' "$url/curl.bin")")")
}

ours_up=() curl_up=() ours_down=() curl_down=()
for round in $(seq "$rounds"); do
    if ((round % 2)); then
        ours_put && curl_put && ours_get && curl_get
    else
        curl_put && ours_put && curl_get && ours_get
    fi
    echo "round $round: up ours ${ours_up[-1]} curl ${curl_up[-1]}  down ours ${ours_down[-1]} curl ${curl_down[-1]} MB/s"
done

mu=$(printf '%s\n' "${ours_up[@]}" | median)
cu=$(printf '%s\n' "${curl_up[@]}" | median)
md=$(printf '%s\n' "${ours_down[@]}" | median)
cd_=$(printf '%s\n' "${curl_down[@]}" | median)
echo "FTPS, file ${size_mib} MiB, ${rounds} rounds, medians in MB/s (10^6 bytes/s)"
awk -v a="$mu" -v b="$cu" 'BEGIN { printf "upload:   ours %.1f  curl %.1f  ours/curl %.2f\n", a, b, a / b }'
awk -v a="$md" -v b="$cd_" 'BEGIN { printf "download: ours %.1f  curl %.1f  ours/curl %.2f\n", a, b, a / b }'
