#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The two quick-start commands as a newcomer meets them: a fresh minimal Debian 12 root
# (debootstrap --variant=minbase) with nothing in it but a clone of this repository's committed
# HEAD, then ./demo and ./check as root inside it. Passes when both pass and every test ran.
# Slow (a few minutes of downloads and a full build), so it is no part of .ci/run.
# Run as root: scripts/fresh_debian_check.sh [--keep]   (--keep leaves the root for a look)
# MIRROR overrides the Debian mirror, which is otherwise the one apt here fetches bookworm from
# (scripts/apt_mirror.sh); without either the check stops before it fetches anything.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
keep=false
case ${1:-} in
--keep) keep=true ;;
'') ;;
*)
    echo "usage: scripts/fresh_debian_check.sh [--keep]" >&2
    exit 2
    ;;
esac
if [ "$(id -u)" -ne 0 ]; then
    echo "fresh_debian_check: debootstrap and chroot need root" >&2
    exit 1
fi
command -v debootstrap >/dev/null || apt-get install -y --no-install-recommends debootstrap
command -v git >/dev/null || apt-get install -y --no-install-recommends git

# The archive this machine's apt fetches bookworm from (its sources.list or its deb822 .sources
# files); none is chosen for it.
mirror=${MIRROR:-$("$repo/scripts/apt_mirror.sh" bookworm /etc/apt)} || true
if [ -z "$mirror" ]; then
    echo "fresh_debian_check: no Debian archive in /etc/apt/sources.list or" \
        "/etc/apt/sources.list.d/ (one-line .list or deb822 .sources); name one in MIRROR=<url>" >&2
    exit 1
fi

work=$(mktemp -d /var/tmp/fresh-debian.XXXXXX)
root=$work/root
mounted=()
cleanup() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -R "${mounted[i]}" || true; done
    if $keep; then
        echo "fresh_debian_check: the root is kept in $root"
    else
        rm -rf --one-file-system "$work"
    fi
}
trap cleanup EXIT

echo "=== debootstrap --variant=minbase bookworm from $mirror"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log"; exit 1; }
cp /etc/resolv.conf "$root/etc/resolv.conf"

echo "=== a clone of $(git -C "$repo" rev-parse --short HEAD) ($(git -C "$repo" rev-parse --abbrev-ref HEAD))"
git clone -q --no-hardlinks "$repo" "$root/root/src"

# What the tests use of the system: processes, devices such as /dev/full, pseudo-terminals.
for fs in proc sys dev; do
    case $fs in
    proc) mount -t proc proc "$root/proc" ;;
    sys) mount -t sysfs sys "$root/sys" ;;
    dev) mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" ;;
    esac
    mounted+=("$root/$fs")
done

run_inside() {
    chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        bash -c "cd /root/src && $1"
}

echo "=== ./demo (as root, in the fresh root)"
run_inside ./demo
echo "=== ./check (as root, in the fresh root)"
run_inside ./check 2>&1 | tee "$work/check.log"
if ! grep -qx "Every test ran: none was skipped or disabled." "$work/check.log"; then
    echo "fresh_debian_check: FAILED: some test did not run (see above)"
    exit 1
fi
echo "fresh_debian_check: both commands passed in a fresh Debian 12 root, and every test ran"
