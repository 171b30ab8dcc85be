#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds both tools and the whole test suite for 64-bit Arm Linux (preset `arm64`), runs
# every test under qemu-user, checks that both tools hold the AES instructions, then builds the
# x86-64 tools (build/arm64-host) and checks that files encrypted on either processor decrypt on
# the other, on every pairing of the AES paths (scripts/cross_check.sh).
# Needs g++-aarch64-linux-gnu and qemu-user; the target's runtime and libcrypto from Debian's
# arm64 architecture (dpkg --add-architecture arm64: libssl-dev:arm64, libstdc++6:arm64); Debian's
# GoogleTest sources (/usr/src/googletest); cmake, ninja, g++ and groff (the manual pages' check)
# for the host.
# ARM64_TIME_LIMIT (seconds, default 900) bounds all of it together.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in aarch64-linux-gnu-g++ aarch64-linux-gnu-objdump qemu-aarch64 cmake ninja g++ groff; do
    command -v "$tool" >/dev/null || { echo "arm64_tests: $tool not found" >&2; exit 1; }
done
for f in /usr/src/googletest/CMakeLists.txt /lib/ld-linux-aarch64.so.1 \
    /usr/lib/aarch64-linux-gnu/libstdc++.so.6 /usr/lib/aarch64-linux-gnu/libcrypto.so; do
    [ -e "$f" ] || { echo "arm64_tests: $f not found" >&2; exit 1; }
done

# The emulator takes the target's dynamic loader and libraries from Debian's arm64 packages under
# /, the same ones the tests link against (the cross toolchain's own copies under
# /usr/aarch64-linux-gnu may be of another release and cannot be mixed with them).
export QEMU_LD_PREFIX=/

limit=${ARM64_TIME_LIMIT:-900}
started=$(date +%s)
# Runs a step with what is left of the time limit.
bounded() {
    local left=$((limit - ($(date +%s) - started)))
    if [ "$left" -le 0 ]; then
        echo "arm64_tests: the time limit of ${limit} s ran out before: $*" >&2
        return 124
    fi
    timeout --kill-after=30 "$left" "$@"
}

bounded cmake --workflow --preset arm64

# Both tools carry the Armv8 AES instructions (compiled per function, so the build flags alone do
# not show it).
for tool in varnix ostrel; do
    code=$(aarch64-linux-gnu-objdump -d "build/arm64/$tool/$tool")
    for insn in aese aesmc aesd aesimc; do
        grep -qw "$insn" <<<"$code" ||
            { echo "arm64_tests: no $insn instruction in $tool" >&2; exit 1; }
    done
done

host=build/arm64-host
bounded cmake -S . -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
bounded cmake --build "$host" --target varnix ostrel
bounded bash scripts/cross_check.sh arm64=build/arm64 linux="$host"
echo "arm64_tests: done in $(($(date +%s) - started)) s"
