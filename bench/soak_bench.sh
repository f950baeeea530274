#!/usr/bin/env bash
# Soak: 50 cycles of list, upload, download and delete through the storage client in one
# process, against a vsftpd started here (as root, like ftp_bench.sh: it creates the system
# user vaultryftp). Prints RSS and open file descriptors after the first and the last cycle.
#   bench/soak_bench.sh [cycles=50] [size_kib=2048]
# BENCH_BUILD names a build tree configured with -DVAULTRY_BENCH=ON (default build-soak-bench).
set -euo pipefail
cd "$(dirname "$0")/.."

cycles=${1:-50}
size_kib=${2:-2048}
build=${BENCH_BUILD:-build-soak-bench}
user=vaultryftp
password=Vaultry-Test-1

if [[ $(id -u) -ne 0 ]]; then
    echo "soak_bench.sh runs vsftpd and needs root" >&2
    exit 1
fi
if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAULTRY_BENCH=ON \
        -DVAULTRY_TESTS=OFF -DCMAKE_CXX_FLAGS=-Wno-error=restrict >/dev/null
fi
cmake --build "$build" --target soak_bench -j2 >/dev/null
bench="$PWD/$build/bench/soak_bench"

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
mkdir -p "$work/root/alice" "$work/empty" "$work/settings" "$work/local"
chmod 777 "$work/root" "$work/root/alice"
chmod 755 "$work/empty"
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
CONF
/usr/sbin/vsftpd "$work/vsftpd.conf" &
vsftpd_pid=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
done
printf '[SERVER]\nport=%s\nhost=127.0.0.1\npassive=1\nbinary=1\ntimeout=30\n' "$port" \
    >"$work/settings/serv.ini"
head -c "$((size_kib * 1024))" /dev/urandom >"$work/local/soak.ulb"
cd "$work/local"
VAULTRY_SETTINGS_DIR="$work/settings" QT_QPA_PLATFORM=offscreen \
    "$bench" "$user" "$password" alice "$work/local/soak.ulb" "$cycles"
