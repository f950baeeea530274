#!/usr/bin/env bash
# Installs the program the way a user would and uses it: builds the Debian package, installs it
# with apt (which brings its dependencies), runs the installed /usr/bin/vaultry through one real
# backup against the local demo service under Xvfb, and removes the package again. Ends with
# one summary line.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

log=$(mktemp /tmp/vaultry-install-test.XXXXXX)
fail() {
    echo "install test: FAILED ($1); output in $log"
    exit 1
}

build=build-deb
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVAULTRY_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr >>"$log" 2>&1 || fail "configure"
cmake --build "$build" --target vaultry -j"$(nproc)" >>"$log" 2>&1 || fail "build"
rm -f "$build"/vaultry_*.deb
(cd "$build" && cpack -G DEB) >>"$log" 2>&1 || fail "cpack"
deb=$(ls "$repo/$build"/vaultry_*.deb)
echo "package: $(basename "$deb"), Depends: $(dpkg-deb -f "$deb" Depends)" >>"$log"

if dpkg-query -W -f='${Status}' vaultry 2>/dev/null | grep -q "install ok installed"; then
    fail "a vaultry package is installed already; not replacing it"
fi
remove() { DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq vaultry >>"$log" 2>&1 || true; }
trap remove EXIT
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$deb" \
    >>"$log" 2>&1 || fail "apt-get install"
for f in /usr/bin/vaultry /usr/share/doc/vaultry/README.md; do
    [ -f "$f" ] || fail "$f is not installed"
done

# No display: the demo runs the installed program under Xvfb with xdotool as the user.
env -u DISPLAY bash scripts/demo.sh --program /usr/bin/vaultry >>"$log" 2>&1 || fail "backup with /usr/bin/vaultry"
grep -q '^Backup done:' "$log" || fail "no backup arrived"
[ ! -e /usr/bin/serv.ini ] || fail "the installed program wrote /usr/bin/serv.ini"
remove
trap - EXIT
dpkg-query -W -f='${Status}' vaultry 2>/dev/null | grep -q "install ok installed" && fail "package not removed"
echo "install test: passed ($(basename "$deb") installed, one backup made by /usr/bin/vaultry, package removed)"
