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

source bench/vsftpd_env.sh
source bench/bench_build.sh
bench_build "$build" soak_bench
bench="$PWD/$build/bench/soak_bench"

work=$(mktemp -d)
start_vsftpd "$work/root"
mkdir -p "$work/root/alice" "$work/settings" "$work/local"
chmod 777 "$work/root/alice"
printf '[SERVER]\nport=%s\nhost=127.0.0.1\npassive=1\nbinary=1\ntimeout=30\n' "$port" \
    >"$work/settings/serv.ini"
head -c "$((size_kib * 1024))" /dev/urandom >"$work/local/soak.ulb"
cd "$work/local"
VAULTRY_SETTINGS_DIR="$work/settings" QT_QPA_PLATFORM=offscreen \
    "$bench" "$user" "$password" alice "$work/local/soak.ulb" "$cycles"
