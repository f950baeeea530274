#!/usr/bin/env bash
# Installs what building, testing and the demo need on Debian 12. Quiet and quick when
# everything is already there.
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-14-dev qt6-base-dev libarchive-dev
          libgtest-dev xvfb xauth xdotool imagemagick p7zip-full python3-pyftpdlib vsftpd
          curl zip unzip nettle-dev zlib1g-dev pkg-config gnuplot-nox
          libdeflate-dev)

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
