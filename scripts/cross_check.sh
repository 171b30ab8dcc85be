#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The same bytes on every build: files that one build's varnix encrypts decrypt byte for byte with
# every other build's, for every key size, and every build's ostrel encrypts a file to the same
# bytes, which every build decrypts. Every pairing of the AES paths runs, through AES_PATH: the
# processor's instructions (AES-NI or VAES on x86, the Armv8 ones on aarch64), constant-time
# software and tables on each side. An x86 build on a processor without AES-NI leaves "hardware"
# out; the aarch64 build must have its instructions, or its pairings would mean nothing.
#
# Run as: cross_check.sh NAME=BUILD_DIR NAME=BUILD_DIR...
#   linux  x86-64 Linux build, run directly
#   arm64  aarch64 Linux build, run through qemu-aarch64 (QEMU_LD_PREFIX, default /)
#   win32  32-bit Windows build, run through wine
#   win64  64-bit Windows build, run through 64-bit wine; WINEPREFIX must be a win64 prefix,
#          which runs the 32-bit programs too
# Each build needs only varnix and ostrel. Lengths from 0 bytes to 1 MiB.
set -euo pipefail

usage() {
    echo "usage: cross_check.sh NAME=BUILD_DIR NAME=BUILD_DIR..." \
        "(NAME: linux arm64 win32 win64)" >&2
    exit 2
}
[ $# -ge 2 ] || usage

declare -A build
sides=()
for arg in "$@"; do
    name=${arg%%=*}
    [ "$name" != "$arg" ] || usage
    case $name in
    linux | arm64 | win32 | win64) ;;
    *) usage ;;
    esac
    [ -z "${build[$name]:-}" ] || { echo "cross_check: $name given twice" >&2; exit 2; }
    build[$name]=$(cd "${arg#*=}" && pwd)
    sides+=("$name")
done

exe() {  # exe <side> <tool>: the program's file
    case $1 in
    win32 | win64) echo "${build[$1]}/$2/$2.exe" ;;
    *) echo "${build[$1]}/$2/$2" ;;
    esac
}

wine64=""
for side in "${sides[@]}"; do
    for tool in varnix ostrel; do
        [ -f "$(exe "$side" "$tool")" ] ||
            { echo "cross_check: $(exe "$side" "$tool") not built" >&2; exit 1; }
    done
    case $side in
    arm64)
        command -v qemu-aarch64 >/dev/null ||
            { echo "cross_check: qemu-aarch64 not found" >&2; exit 1; }
        export QEMU_LD_PREFIX=${QEMU_LD_PREFIX:-/}
        ;;
    win32)
        command -v wine >/dev/null || { echo "cross_check: wine not found" >&2; exit 1; }
        ;;
    win64)
        wine64=$(command -v /usr/lib/wine/wine64 wine64 | head -n 1) ||
            { echo "cross_check: wine64 not found" >&2; exit 1; }
        ;;
    esac
done
case " ${sides[*]} " in
*" win32 "* | *" win64 "*)
    [ -n "${WINEPREFIX:-}" ] ||
        { echo "cross_check: set WINEPREFIX for the Windows builds" >&2; exit 1; }
    ;;
esac

# side <side> <AES_PATH> <tool> <args...>: one run of a tool of that build on that path. Files are
# named relative to the work folder, the current one, which wine's programs see as it is.
side() {
    local which=$1 path=$2 tool
    tool=$(exe "$which" "$3")
    shift 3
    case $which in
    linux) AES_PATH=$path "$tool" "$@" </dev/null ;;
    arm64) AES_PATH=$path qemu-aarch64 "$tool" "$@" </dev/null ;;
    win32) AES_PATH=$path wine "$tool" "$@" </dev/null ;;
    win64) AES_PATH=$path WINELOADER=$wine64 "$wine64" "$tool" "$@" </dev/null ;;
    esac
}

work=$(mktemp -d "${TMPDIR:-/tmp}/cross-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# The paths of each build.
declare -A paths
: >empty
for s in "${sides[@]}"; do
    paths[$s]="hardware constant-time table"
    if side "$s" hardware varnix empty empty.vx e 000102030405060708090a0b0c0d0e0f 2>&1 >/dev/null |
        grep -q 'not available'; then
        if [ "$s" = arm64 ]; then
            echo "cross_check: the emulated processor has no AES instructions" >&2
            exit 1
        fi
        paths[$s]="constant-time table"
    fi
    echo "cross_check: $s (${build[$s]}): AES_PATH ${paths[$s]// /, }"
done

# Lengths around the block, the eight-block groups of the bulk code and varnix's 128 KiB chunks.
lengths=(0 1 15 16 17 47 129 4099 131089 1048583)
for n in "${lengths[@]}"; do
    head -c "$n" /dev/urandom >"plain.$n"
done
keys=(000102030405060708090a0b0c0d0e0f
    8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b
    603deb1015ca71be2b73aef0857d77811f352c073b6108d7d77b6d6f23d7a80a)
ostrel_keys=("cross check" "a text key longer than thirty-two bytes, cut there")

# Each job (one per build, beside the others) works in a folder of its own, counts its checks and
# writes its failures to files of its own in the work folder. A folder each: ostrel takes a journal
# in its file's folder that fits the file by content as that file's (one renamed since), and the
# builds' copies of a file are the same bytes under the same key.
fail() {
    echo "FAIL: $*" >>"$work/fails.$job"
}
count() {
    echo >>"$work/checks.$job"
}

# 1. Every build, on every path: varnix encrypts each plain file with each key, ostrel each one of
# a whole block or more in place.
encrypt_all() {
    local s=$1 p k n f what
    mkdir "$s" && cd "$s"
    for p in ${paths[$s]}; do
        for k in "${!keys[@]}"; do
            for n in "${lengths[@]}"; do
                f=vx.$p.$k.$n
                what="varnix, $s AES_PATH=$p, ${#keys[$k]} digits, $n bytes"
                count
                if ! side "$s" "$p" varnix "../plain.$n" "$f" e "${keys[$k]}"; then
                    fail "$what: the encryption failed"
                    rm -f "$f"
                elif [ "$(stat -c %s "$f")" -ne $((n + 16)) ]; then
                    fail "$what: not 16 bytes longer"
                fi
            done
        done
        for k in "${!ostrel_keys[@]}"; do
            for n in "${lengths[@]}"; do
                [ "$n" -ge 16 ] || continue  # shorter files are left as they are, by design
                f=os.$p.$k.$n
                cp "../plain.$n" "$f"
                what="ostrel, $s AES_PATH=$p, key '${ostrel_keys[$k]}', $n bytes"
                count
                if ! side "$s" "$p" ostrel -e -k "${ostrel_keys[$k]}" "$f"; then
                    fail "$what: the encryption failed"
                    rm -f "$f"
                fi
            done
        done
    done
}

# 2. Every build, on every path, decrypts what every other build encrypted on each of its paths;
# ostrel's encryptions are all the same bytes (checked below), so each build decrypting one of
# them decrypts every other build's.
decrypt_all() {
    local s=$1 p from from_p k n f what
    mkdir "decrypt.$s" && cd "decrypt.$s"
    for p in ${paths[$s]}; do
        for from in "${sides[@]}"; do
            [ "$from" != "$s" ] || continue
            for from_p in ${paths[$from]}; do
                for k in "${!keys[@]}"; do
                    for n in "${lengths[@]}"; do
                        f=../$from/vx.$from_p.$k.$n
                        [ -f "$f" ] || continue  # its encryption failed, and said so
                        what="varnix, $from AES_PATH=$from_p encrypts, $s AES_PATH=$p decrypts,"
                        what+=" ${#keys[$k]} digits, $n bytes"
                        count
                        rm -f back
                        if ! side "$s" "$p" varnix "$f" back d "${keys[$k]}"; then
                            fail "$what: the decryption failed"
                        elif ! cmp -s "../plain.$n" back; then
                            fail "$what: decrypted bytes differ"
                        fi
                    done
                done
            done
        done
        for k in "${!ostrel_keys[@]}"; do
            for n in "${lengths[@]}"; do
                [ "$n" -ge 16 ] || continue
                f=../$reference_side/os.$reference_path.$k.$n
                [ -f "$f" ] || continue
                what="ostrel, $s AES_PATH=$p decrypts, key '${ostrel_keys[$k]}', $n bytes"
                count
                cp "$f" in
                if ! side "$s" "$p" ostrel -k "${ostrel_keys[$k]}" in; then
                    fail "$what: the decryption failed"
                elif ! cmp -s "../plain.$n" in; then
                    fail "$what: the plain bytes did not come back"
                fi
            done
        done
    done
}

# Runs one function per build, all builds at once, and waits for them all.
each_build() {
    local pids=() s
    for s in "${sides[@]}"; do
        (job=$1.$s && "$1" "$s") &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do
        wait "$pid" || { echo "cross_check: a job of $1 broke off" >&2; exit 1; }
    done
}

each_build encrypt_all

# The ostrel encryptions are compared with the first build's first path, which they must all
# equal, and which must not be the plain file.
reference_side=${sides[0]}
reference_path=${paths[$reference_side]%% *}
reference=$reference_side/os.$reference_path
job=compare
for s in "${sides[@]}"; do
    for p in ${paths[$s]}; do
        for k in "${!ostrel_keys[@]}"; do
            for n in "${lengths[@]}"; do
                [ "$n" -ge 16 ] || continue
                f=$s/os.$p.$k.$n
                [ -f "$f" ] && [ -f "$reference.$k.$n" ] || continue
                what="ostrel, key '${ostrel_keys[$k]}', $n bytes"
                count
                if [ "$f" = "$reference.$k.$n" ]; then
                    ! cmp -s "$f" "plain.$n" || fail "$what: $s AES_PATH=$p changed nothing"
                else
                    cmp -s "$f" "$reference.$k.$n" ||
                        fail "$what: $s AES_PATH=$p and $reference_side" \
                            "AES_PATH=$reference_path encrypt differently"
                fi
            done
        done
    done
done

each_build decrypt_all

shopt -s nullglob
checks=$(cat /dev/null "$work"/checks.* | wc -l)
failures=$(cat /dev/null "$work"/fails.* | wc -l)
if [ "$failures" -ne 0 ]; then
    cat "$work"/fails.*
    echo "cross_check: $failures of $checks checks failed (${sides[*]})"
    exit 1
fi
echo "cross_check: all $checks checks passed (${sides[*]})"
