#!/usr/bin/env bash
# Builds the Debian package the way Debian builds its own: with Debian's compiler and linker
# flags (hardening included, from dpkg-buildflags), the program stripped and its debug
# information in a vaultry-dbgsym package beside it, and the libraries it needs found by
# dpkg-shlibdeps. Prints the package's path as its last line.
#
#   bash scripts/build-deb.sh [BUILD_DIR]      (default build-deb)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAULTRY_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/vaultry_*.deb "$build"/vaultry-dbgsym_*.ddeb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$(pwd)/$build"/vaultry_*.deb
