#!/usr/bin/env bash
# Runs the test command as a newcomer would on a new Debian 12 machine: a minimal root
# (debootstrap minbase, from this machine's apt sources) gets only git and ca-certificates, a
# clone of the current commit, and then, as root inside it, `bash scripts/test.sh`. So a step
# that only works because this machine happens to have something installed fails here.
#
#   bash scripts/fresh-root.sh                     the test command (what CI runs)
#   bash scripts/fresh-root.sh -- bash scripts/demo.sh --restore
#                                                  any other command, run in the clone
#   bash scripts/fresh-root.sh --keep ...          leave the root in place afterwards
#
# Needs root. The root lies in a new folder under $VAULTRY_ROOT_PARENT (default /var/tmp) and is
# removed afterwards; the debootstrap tarball is cached in $VAULTRY_CACHE_DIR (default
# /var/cache/vaultry), which the root sees read-only so that the package test inside it reuses
# the tarball. The root shares this machine's network (apt needs it), but no service starts in
# it; before and after, the ports 21 and 80 of this machine are compared, and a listener the
# run left there fails it. Variables passed into the root: VAULTRY_FORBID_SKIPS.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
source scripts/fresh_root_lib.sh

args=("$@")
keep=0
command=(bash scripts/test.sh)
while (($#)); do
    case "$1" in
    --keep) keep=1 ;;
    --)
        shift
        (($#)) && command=("$@")
        break
        ;;
    *) echo "usage: $0 [--keep] [-- COMMAND...]" >&2; exit 2 ;;
    esac
    shift
done

# ---- inside the private namespace: build the root and run the command there ----
if [[ "${VAULTRY_ISOLATED:-}" == 1 ]]; then
    root=$FRESH_ROOT_DIR
    trap 'fresh_root_end "$root"' EXIT
    fresh_root_create "$root"
    fresh_root_mount "$root"
    cache=${VAULTRY_CACHE_DIR:-/var/cache/vaultry}
    fresh_root_bind "$cache" "$root" "$cache" ro
    echo "fresh root: $root; installing git and ca-certificates"
    fresh_root_apt "$root" git ca-certificates >/dev/null
    # A clone of the commit, as a newcomer's `git clone` would give it: nothing uncommitted.
    git init -q "$root/root/vaultry"
    git -C "$root/root/vaultry" fetch -q "$repo" "$FRESH_ROOT_COMMIT"
    git -C "$root/root/vaultry" checkout -q --detach FETCH_HEAD
    echo "fresh root: running '${command[*]}' in a clone of $FRESH_ROOT_COMMIT"
    FRESH_ROOT_PASS="VAULTRY_FORBID_SKIPS" \
        fresh_root_chroot "$root" bash -c 'cd /root/vaultry && exec "$@"' bash "${command[@]}"
    exit
fi

# ---- on the machine ----
if [[ $(id -u) -ne 0 ]]; then
    echo "$0 builds a root with debootstrap and needs root" >&2
    exit 1
fi
if ! command -v debootstrap >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi
commit=$(git rev-parse HEAD)
[[ -z "$(git status --porcelain)" ]] || echo "fresh root: uncommitted changes are not part of the run"
fresh_root_tarball >/dev/null # made here, so the root finds it in the read-only cache
ports_before=$(listening_21_80)
parent=${VAULTRY_ROOT_PARENT:-/var/tmp}
root=$(mktemp -d "$parent/vaultry-fresh-root.XXXXXX")
start=$SECONDS
status=0
FRESH_ROOT_DIR=$root FRESH_ROOT_COMMIT=$commit fresh_root_isolate "$repo/scripts/fresh-root.sh" "${args[@]}" || status=$?
elapsed=$((SECONDS - start))

ports_after=$(listening_21_80)
new_ports=$(comm -13 <(echo "$ports_before") <(echo "$ports_after") | sed '/^$/d')
if [[ -n "$new_ports" ]]; then
    echo "fresh root: FAILED: the run left listeners on port 21 or 80: $new_ports"
    status=1
else
    echo "fresh root: ports 21 and 80: nothing new listening (before: ${ports_before:-none})"
fi
if ((keep)); then
    echo "fresh root: kept in $root"
elif [[ -n "$(findmnt -rn -o TARGET | awk -v d="$root/" 'index($0, d) == 1')" ]]; then
    echo "fresh root: something is still mounted below $root; not removing it"
else
    rm -rf --one-file-system "$root"
fi
echo "fresh root: '${command[*]}' ended with status $status after $((elapsed / 60)) min $((elapsed % 60)) s"
exit "$status"
