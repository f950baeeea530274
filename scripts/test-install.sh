#!/usr/bin/env bash
# The package's own test, as a user on a new machine meets it: builds the Debian package
# (scripts/build-deb.sh), checks it with lintian (no errors, no warnings), installs it with
# `apt-get install ./vaultry_*.deb` into a fresh minimal Debian 12 root (scripts/fresh_root_lib.sh)
# that then holds nothing but the package's declared dependencies, and makes one real backup
# there with the installed /usr/bin/vaultry against the local demo service under Xvfb, and
# restores it (scripts/demo.sh --restore --program). So a library the package forgets to declare
# fails it here.
#
# The demo service, Xvfb and xdotool run outside the root, on this machine's loopback; the root
# sees only the X socket and the demo's folder. Needs root. Ends with one summary line; the
# details go to a log whose name it prints on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
source scripts/fresh_root_lib.sh

# ---- inside the private namespace: the root, the package, one backup ----
if [[ "${VAULTRY_ISOLATED:-}" == 1 ]]; then
    root=$INSTALL_ROOT
    share=$INSTALL_SHARE
    deb=$INSTALL_DEB
    inner_fail() {
        echo "$1" >"$share/failure"
        exit 1
    }
    trap 'fresh_root_end "$root"' EXIT
    fresh_root_create "$root" || inner_fail "fresh root"
    fresh_root_mount "$root"
    cp "$deb" "$root/tmp/"
    fresh_root_apt "$root" "/tmp/$(basename "$deb")" || inner_fail "apt-get install"
    for f in /usr/bin/vaultry /usr/share/man/man1/vaultry.1.gz /usr/share/doc/vaultry/copyright \
        /usr/share/doc/vaultry/changelog.gz /usr/share/doc/vaultry/README.md; do
        [[ -f "$root$f" ]] || inner_fail "$f is not installed"
    done
    fresh_root_chroot "$root" dpkg-query -W -f='${binary:Package}\n' >"$share/packages"

    # The program inside the root, started from the demo's folder with the demo's environment.
    mkdir -p -m 1777 /tmp/.X11-unix
    fresh_root_bind /tmp/.X11-unix "$root"
    fresh_root_bind "$share" "$root"
    cat >"$share/vaultry-in-root" <<EOF
#!/bin/sh
exec chroot "$root" /usr/bin/env --chdir="\$PWD" /usr/bin/vaultry "\$@"
EOF
    chmod 755 "$share/vaultry-in-root"
    TMPDIR=$share env -u DISPLAY bash scripts/demo.sh --restore --program "$share/vaultry-in-root" ||
        inner_fail "backup and restore with /usr/bin/vaultry in the root"
    [[ ! -e "$root/usr/bin/serv.ini" ]] || inner_fail "the installed program wrote /usr/bin/serv.ini"
    exit 0
fi

# ---- on the machine ----
log=$(mktemp /tmp/vaultry-install-test.XXXXXX)
fail() {
    echo "install test: FAILED ($1); output in $log"
    exit 1
}
[[ $(id -u) -eq 0 ]] || fail "it needs root, to make a root with debootstrap"

deb=$(bash scripts/build-deb.sh 2>>"$log" | tee -a "$log" | tail -n1)
[[ -f "$deb" ]] || fail "building the package"
echo "package: $(basename "$deb"), Depends: $(dpkg-deb -f "$deb" Depends)" >>"$log"
lintian --fail-on error,warning "$deb" >>"$log" 2>&1 || fail "lintian"
unstripped=$(stat -c %s "$(dirname "$deb")/src/vaultry")
packed=$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf - ./usr/bin/vaultry | awk '{ print $3 }')
echo "/usr/bin/vaultry: $unstripped bytes as built, $packed bytes in the package" >>"$log"

ports_before=$(listening_21_80)
root=$(mktemp -d "${VAULTRY_ROOT_PARENT:-/var/tmp}/vaultry-package-root.XXXXXX")
share=$(mktemp -d /tmp/vaultry-install-share.XXXXXX)
chmod 755 "$share"
cleanup() {
    if [[ -z "$(findmnt -rn -o TARGET | awk -v d="$root/" 'index($0, d) == 1')" ]]; then
        rm -rf --one-file-system "$root"
    fi
    rm -rf "$share"
}
trap cleanup EXIT
status=0
INSTALL_ROOT=$root INSTALL_SHARE=$share INSTALL_DEB=$deb \
    fresh_root_isolate "$repo/scripts/test-install.sh" >>"$log" 2>&1 || status=$?
if ((status)); then
    fail "$(cat "$share/failure" 2>/dev/null || echo "status $status")"
fi
grep -q '^Backup done:' "$log" || fail "no backup arrived"
grep -q '^Restore done:' "$log" || fail "the restore did not reproduce the data folder"
new_ports=$(comm -13 <(echo "$ports_before") <(listening_21_80) | sed '/^$/d')
[[ -z "$new_ports" ]] || fail "something now listens on port 21 or 80: $new_ports"
packages=$(wc -l <"$share/packages")
rm -f "$log"
echo "install test: passed ($(basename "$deb"), lintian clean, installed with apt into a fresh" \
    "root of $packages packages, one backup made and restored there by /usr/bin/vaultry)"
