# Sourced by the scripts that need a minimal Debian 12 root of their own: the CI run
# (scripts/fresh-root.sh) and the package's install test (scripts/test-install.sh). Needs root,
# debootstrap and unshare, and `set -euo pipefail` in the caller.
#
# A root is unpacked from a debootstrap tarball (minbase) cached between runs in
# $VAULTRY_CACHE_DIR (default /var/cache/vaultry) and remade once it is a week old, so a run
# gets the packages a new machine would. apt inside the root uses this machine's own sources.
# Nothing in a root starts as a service: its policy-rc.d refuses every start.
#
# Mounts are only ever made inside a private mount and PID namespace (fresh_root_isolate), so
# they never show on the machine, and when that namespace's first process ends the kernel ends
# every process still in it: nothing left behind in a root can keep its mounts busy.

fresh_root_suite=bookworm

# The Debian archive this machine's apt uses for the main suite.
fresh_root_mirror() {
    local uri=""
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
        uri=$(awk -v suite="$fresh_root_suite" '
            function flush() {
                if (!found && uris != "" && (" " suites " ") ~ (" " suite " ")) { found = 1; print uris; exit }
                uris = ""; suites = ""
            }
            /^[[:space:]]*$/ { flush(); next }
            $1 == "URIs:" { uris = $2 }
            $1 == "Suites:" { $1 = ""; suites = $0 }
            END { flush() }' /etc/apt/sources.list.d/debian.sources)
    fi
    if [[ -z "$uri" && -f /etc/apt/sources.list ]]; then
        uri=$(awk -v suite="$fresh_root_suite" '$1 == "deb" {
                  i = 2
                  if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                  if ($(i + 1) == suite) { print $i; exit } }' /etc/apt/sources.list)
    fi
    echo "${uri:-http://deb.debian.org/debian}"
}

# The cached debootstrap tarball for this machine's mirror, made when missing or a week old.
fresh_root_tarball() {
    local mirror cache key tarball work
    mirror=$(fresh_root_mirror)
    cache=${VAULTRY_CACHE_DIR:-/var/cache/vaultry}
    key=$(printf '%s' "$mirror" | sha1sum | cut -c1-12)
    tarball="$cache/debootstrap-$fresh_root_suite-minbase-$key.tgz"
    if [[ -s "$tarball" && -z "$(find "$tarball" -mtime +6)" ]]; then
        echo "$tarball"
        return
    fi
    mkdir -p "$cache"
    work=$(mktemp -d "$cache/make.XXXXXX")
    echo "fresh root: downloading a $fresh_root_suite minbase tarball from $mirror" >&2
    if ! debootstrap --variant=minbase --make-tarball="$work/base.tgz" "$fresh_root_suite" \
        "$work/target" "$mirror" >"$work/log" 2>&1; then
        cat "$work/log" >&2
        rm -rf "$work"
        return 1
    fi
    mv "$work/base.tgz" "$tarball"
    rm -rf "$work"
    echo "$tarball"
}

# fresh_root_create DIR: a new minimal root in DIR (which must not exist yet).
fresh_root_create() {
    local dir=$1 tarball mirror
    tarball=$(fresh_root_tarball)
    mirror=$(fresh_root_mirror)
    local log
    log=$(mktemp)
    if ! debootstrap --variant=minbase --unpack-tarball="$tarball" "$fresh_root_suite" "$dir" \
        "$mirror" >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        return 1
    fi
    rm -f "$log"
    # The root's own / as on any machine (mktemp makes folders for root alone): apt's sandbox
    # user and the tests' system users must pass through it.
    chmod 755 "$dir"
    # No package's daemon starts here, and so none binds a port of this machine.
    printf '#!/bin/sh\n# A test root: no service starts here.\nexit 101\n' >"$dir/usr/sbin/policy-rc.d"
    chmod 755 "$dir/usr/sbin/policy-rc.d"
    # The same sources as this machine (updates and security included), and its proxy if any.
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
        cp /etc/apt/sources.list.d/debian.sources "$dir/etc/apt/sources.list.d/"
        rm -f "$dir/etc/apt/sources.list"
    elif [[ -f /etc/apt/sources.list ]]; then
        cp /etc/apt/sources.list "$dir/etc/apt/sources.list"
    fi
    local proxy=""
    eval "$(apt-config shell proxy Acquire::http::Proxy)"
    if [[ -n "$proxy" ]]; then
        printf 'Acquire::http::Proxy "%s";\n' "$proxy" >"$dir/etc/apt/apt.conf.d/01proxy"
    fi
    cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
    printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$dir/etc/hosts"
}

# fresh_root_isolate SCRIPT ARGS...: runs a bash script in a private mount and PID namespace
# and returns its status; inside, VAULTRY_ISOLATED is 1. A script that calls itself so checks
# that variable to know which side it is on.
fresh_root_isolate() {
    # Run again inside a root of ours (the package test inside CI's root), "/" is no mount
    # point and its propagation cannot change; fresh_root_mount makes the new root's own
    # subtree private there.
    local propagation=private
    mountpoint -q / || propagation=unchanged
    env VAULTRY_ISOLATED=1 unshare --mount --pid --fork --kill-child --propagation "$propagation" \
        --mount-proc -- bash "$@"
}

# fresh_root_mount DIR: what programs and tests need inside the root. Only inside
# fresh_root_isolate.
fresh_root_mount() {
    local dir=$1
    # The root a mount point of its own and private, so nothing mounted below it shows
    # anywhere else, whatever the propagation of the namespace around it.
    mount --bind "$dir" "$dir"
    mount --make-rprivate "$dir"
    mount -t proc proc "$dir/proc"
    mount --bind /sys "$dir/sys"
    mount --bind /dev "$dir/dev"
    mount --bind /dev/pts "$dir/dev/pts"
    mount -t tmpfs -o mode=1777,nosuid,nodev shm "$dir/dev/shm"
}

# fresh_root_bind SOURCE DIR [TARGET] [ro]: SOURCE also shows at TARGET (default: the same
# path) inside the root DIR.
fresh_root_bind() {
    local source=$1 dir=$2 target=${3:-$1}
    mkdir -p "$dir$target"
    mount --bind "$source" "$dir$target"
    if [[ "${4:-}" == ro ]]; then
        mount -o remount,bind,ro "$dir$target"
    fi
}

# fresh_root_end DIR: ends every process whose root is DIR, then unmounts whatever lies below
# it. For an exit trap: it never fails.
fresh_root_end() {
    local dir pid link
    dir=$(readlink -f "$1")
    for link in /proc/[0-9]*/root; do
        pid=${link#/proc/}
        pid=${pid%/root}
        [[ "$(readlink "$link" 2>/dev/null)" == "$dir" ]] && kill -KILL "$pid" 2>/dev/null
    done
    local mounts
    mounts=$(findmnt -rn -o TARGET | awk -v d="$dir" 'index($0, d "/") == 1' | sort -r)
    local m
    for m in $mounts; do
        umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
    done
    return 0
}

# fresh_root_chroot DIR COMMAND...: runs COMMAND as root inside the root, in a clean
# environment as a login would give it (no LANG, no TZ), plus the variables named in
# FRESH_ROOT_PASS (space-separated names) with their values here.
fresh_root_chroot() {
    local dir=$1
    shift
    local vars=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
                TERM="${TERM:-dumb}")
    local name
    for name in ${FRESH_ROOT_PASS:-}; do
        [[ -n "${!name+set}" ]] && vars+=("$name=${!name}")
    done
    env -i "${vars[@]}" chroot "$dir" "$@"
}

# fresh_root_apt DIR PACKAGES...: installs packages (or ./file.deb paths inside the root)
# with their dependencies, no recommendations.
fresh_root_apt() {
    local dir=$1
    shift
    fresh_root_chroot "$dir" apt-get update -qq
    FRESH_ROOT_PASS="${FRESH_ROOT_PASS:-} DEBIAN_FRONTEND" DEBIAN_FRONTEND=noninteractive \
        fresh_root_chroot "$dir" apt-get install -y -qq --no-install-recommends "$@"
}

# Ports 21 and 80 that something listens on, one "address:port" a line.
listening_21_80() {
    ss -Hltn 2>/dev/null | awk '{ print $4 }' | grep -E ':(21|80)$' | sort || true
}
