#!/usr/bin/env bash
# Installs what building, testing, packaging and the demo need on Debian 12. Quiet and quick when
# everything is already there. Runs as root, or through sudo for another user.
#
# vsftpd and lighttpd are installed for the tests, which run them as their own foreground
# processes on free ports of 127.0.0.1. Installed as packages they would start as system
# services on ports 21 and 80 of every interface: while they are installed here no service may
# start, and afterwards both services are disabled. A machine that had them before keeps them as
# they were.
set -euo pipefail

packages=(cmake ninja-build g++ clang clang-format clang-tidy libclang-rt-14-dev qt6-base-dev
          libarchive-dev libgtest-dev xvfb xauth xdotool imagemagick p7zip-full
          python3-pyftpdlib vsftpd curl zip unzip nettle-dev zlib1g-dev pkg-config git
          # the libraries of proftpd and pure-ftpd, which are unpacked below
          libhiredis0.14 libmemcached11 libmemcachedutil2 libpcre2-posix3 libsodium23 libcap2
          libidn2-0 openssl fonts-liberation
          libssl-dev lighttpd lighttpd-mod-openssl
          gnuplot-nox libdeflate-dev
          # glibc's symbols, so that ThreadSanitizer names glibc's frames in a report
          libc6-dbg
          # the package and its test: dpkg-shlibdeps and dpkg-buildflags, lintian, a fresh root
          # for the package (debootstrap), and ss to see what listens on ports 21 and 80
          dpkg-dev lintian debootstrap iproute2)
services=(vsftpd lighttpd)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# Keeps every service from starting while packages are installed: the machine's own
# policy-rc.d when it has one, else one of ours for the time of the install.
policy=/usr/sbin/policy-rc.d
own_policy=0
allow_services_again() {
    if ((own_policy)); then
        $sudo rm -f "$policy"
    fi
}
forbid_services() {
    [ -e "$policy" ] && return 0
    trap allow_services_again EXIT
    printf '#!/bin/sh\n# Written by vaultry scripts/install-deps.sh while it installs packages.\nexit 101\n' |
        $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    own_policy=1
}

# A service installed here stays off, also after the next boot.
disable_service() {
    if command -v systemctl >/dev/null; then
        $sudo systemctl disable --quiet "$1.service" 2>/dev/null || true
    fi
    if command -v update-rc.d >/dev/null && [ -e "/etc/init.d/$1" ]; then
        $sudo update-rc.d "$1" disable >/dev/null 2>&1 || true
    fi
}

missing=()
for p in "${packages[@]}"; do
    installed "$p" || missing+=("$p")
done
if ((${#missing[@]})); then
    new_services=()
    for s in "${services[@]}"; do
        installed "$s" || new_services+=("$s")
    done
    echo "Installing: ${missing[*]}"
    forbid_services
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    for s in "${new_services[@]}"; do
        disable_service "$s"
    done
    allow_services_again
    own_policy=0
fi

# proftpd and pure-ftpd for the cross-server tests. As packages they conflict with vsftpd (each
# is the machine's ftp-server), so they are unpacked, never installed: the tests run them from
# this folder as foreground processes on free ports of 127.0.0.1 (CMake: VAULTRY_TEST_SERVERS_DIR).
servers_dir="${VAULTRY_TEST_SERVERS_DIR:-/opt/vaultry-test-servers}"
if [ ! -x "$servers_dir/usr/sbin/proftpd" ] || [ ! -x "$servers_dir/usr/sbin/pure-ftpd" ] ||
   [ ! -x "$servers_dir/usr/bin/pure-pw" ] || [ ! -f "$servers_dir/usr/lib/proftpd/mod_tls.so" ]; then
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
