#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that ./demo or ./check needs and the machine lacks (the list:
# scripts/packages.txt): with apt-get when run as root, through sudo otherwise; without either it
# prints the one command to run and stops. A package that is already installed is left alone.
# Run as: scripts/bootstrap.sh demo|test
set -euo pipefail
list=$(cd "$(dirname "$0")" && pwd)/packages.txt

case ${1:-} in
demo) wanted="demo" ;;
test) wanted="demo test" ;;
*)
    echo "usage: scripts/bootstrap.sh demo|test" >&2
    exit 2
    ;;
esac

packages=()
purposes=()
while read -r package command purpose; do
    case $package in '' | '#'*) continue ;; esac
    case $command in
    demo | test) ;;
    *)
        echo "bootstrap: $list: $package: '$command' is neither demo nor test" >&2
        exit 2
        ;;
    esac
    if [[ " $wanted " == *" $command "* ]]; then
        packages+=("$package")
        purposes+=("$purpose")
    fi
done <"$list"

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
    echo "bootstrap: no apt-get and dpkg here; only Debian and its derivatives are known, so"
    echo "nothing is checked or installed. The $1 command needs these Debian packages, or what"
    echo "this system calls them:"
    for i in "${!packages[@]}"; do
        printf '  %-14s %s\n' "${packages[i]}" "${purposes[i]}"
    done
    echo "bootstrap: going on; the build stops at the first tool that is missing"
    exit 0
fi

# Installed for some architecture (a package may be known for several, one status line each).
is_installed() {
    local statuses
    statuses=$(dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null) || return 1
    grep -qx installed <<<"$statuses"
}

missing=()
for package in "${packages[@]}"; do
    is_installed "$package" || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "bootstrap: the ${#packages[@]} Debian packages the $1 command needs are installed"
    exit 0
fi

manual="apt-get update && apt-get install ${missing[*]}"
stop() {
    echo "bootstrap: $1. As root, run" >&2
    echo "  $manual" >&2
    echo "then this command again." >&2
    exit 1
}

echo "bootstrap: the $1 command needs these Debian packages, which are missing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
    as_root=(env)
    how="apt-get"
elif command -v sudo >/dev/null; then
    as_root=(sudo env)
    how="sudo apt-get"
else
    stop "installing them needs root, and there is no sudo"
fi
echo "bootstrap: installing them with $how"
# Non-interactive, so a package's questions take their defaults instead of waiting for a reply;
# a lock held by another apt (unattended upgrades) is waited for a while.
apt=("${as_root[@]}" DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=300)
"${apt[@]}" update || stop "$how update failed"
"${apt[@]}" install -y --no-install-recommends "${missing[@]}" || stop "$how install failed"

still=()
for package in "${missing[@]}"; do
    is_installed "$package" || still+=("$package")
done
if [ ${#still[@]} -gt 0 ]; then
    manual="apt-get install ${still[*]}"
    stop "still not installed: ${still[*]}"
fi
echo "bootstrap: installed ${missing[*]}"
