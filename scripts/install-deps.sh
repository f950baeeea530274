#!/usr/bin/env bash
# Installs what building, testing and the demo need on Debian 12. Quiet and quick when
# everything is already there.
set -euo pipefail

packages=(cmake ninja-build g++ clang clang-format libclang-rt-14-dev qt6-base-dev libarchive-dev
          libgtest-dev xvfb xauth xdotool imagemagick p7zip-full python3-pyftpdlib vsftpd
          curl zip unzip nettle-dev zlib1g-dev pkg-config
          # the libraries of proftpd and pure-ftpd, which are unpacked below
          libhiredis0.14 libmemcached11 libmemcachedutil2 libpcre2-posix3 libsodium23 libcap2
          libidn2-0 openssl fonts-liberation
          libssl-dev lighttpd lighttpd-mod-openssl
          gnuplot-nox libdeflate-dev)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# proftpd and pure-ftpd for the cross-server tests. As packages they conflict with vsftpd (each
# is the machine's ftp-server), so they are unpacked, never installed: the tests run them from
# this folder as foreground processes on free ports of 127.0.0.1 (CMake: VAULTRY_TEST_SERVERS_DIR).
servers_dir="${VAULTRY_TEST_SERVERS_DIR:-/opt/vaultry-test-servers}"
if [ ! -x "$servers_dir/usr/sbin/proftpd" ] || [ ! -x "$servers_dir/usr/sbin/pure-ftpd" ] ||
   [ ! -x "$servers_dir/usr/bin/pure-pw" ] || [ ! -f "$servers_dir/usr/lib/proftpd/mod_tls.so" ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    debs=$(mktemp -d)
    # proftpd-mod-crypto brings mod_tls, for the FTPS rows against proftpd.
    servers=(proftpd-core proftpd-mod-crypto pure-ftpd pure-ftpd-common)
    if ! (cd "$debs" && apt-get download -qq "${servers[@]}" >/dev/null 2>&1); then
        $sudo apt-get update -qq
        (cd "$debs" && apt-get download -qq "${servers[@]}" >/dev/null)
    fi
    $sudo mkdir -p "$servers_dir"
    for deb in "$debs"/*.deb; do
        $sudo dpkg-deb -x "$deb" "$servers_dir"
    done
    rm -rf "$debs"
    echo "Unpacked proftpd and pure-ftpd into $servers_dir"
fi
