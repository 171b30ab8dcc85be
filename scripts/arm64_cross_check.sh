#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The same bytes on both processors: files that the aarch64 varnix (under qemu-aarch64) encrypts
# decrypt byte for byte with the x86-64 varnix and the other way round, for every key size; the
# aarch64 and x86-64 ostrel encrypt a file to the same bytes and each decrypts the other's. Every
# pairing of the AES paths runs, through AES_PATH: Armv8 instructions, constant-time software or
# tables on the one side, AES-NI (where the host has it), constant-time software or tables on the
# other.
# Run as: arm64_cross_check.sh <aarch64 build dir> <x86-64 build dir>
set -euo pipefail

arm_build=$1
host_build=$2
for f in "$arm_build/varnix/varnix" "$arm_build/ostrel/ostrel" "$arm_build/tests/aes_bulk_test" \
    "$host_build/varnix/varnix" "$host_build/ostrel/ostrel"; do
    [ -x "$f" ] || { echo "arm64_cross_check: $f not built" >&2; exit 1; }
done
command -v qemu-aarch64 >/dev/null || { echo "arm64_cross_check: qemu-aarch64 not found" >&2; exit 1; }

# The pairings mean something only if the emulated processor offers the instructions, so the
# default path there really is the Armv8 one.
if ! qemu-aarch64 "$arm_build/tests/aes_bulk_test" --gtest_list_tests | grep -q '/armv8'; then
    echo "arm64_cross_check: the emulated processor has no AES instructions" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/arm64-cross-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

# side <arm|x86> <AES_PATH> <tool> <args...>: one run of a tool of that side on that path.
side() {
    local which=$1 path=$2 tool=$3
    shift 3
    if [ "$which" = arm ]; then
        AES_PATH=$path qemu-aarch64 "$arm_build/$tool/$tool" "$@"
    else
        AES_PATH=$path "$host_build/$tool/$tool" "$@"
    fi
}


# A host without AES-NI takes the automatic choice for "hardware", so that pairing is left out.
x86_paths=(hardware constant-time table)
: >"$work/empty"
if AES_PATH=hardware "$host_build/varnix/varnix" "$work/empty" "$work/empty.vx" e \
    000102030405060708090a0b0c0d0e0f 2>&1 >/dev/null | grep -q 'not available'; then
    x86_paths=(constant-time table)
fi

failures=0
checks=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Lengths around the block, the eight-block groups of the bulk code and varnix's 128 KiB chunks.
lengths=(0 1 15 16 17 47 129 4099 131089 1048583)
for n in "${lengths[@]}"; do
    head -c "$n" /dev/urandom >"$work/plain.$n"
done
keys=(000102030405060708090a0b0c0d0e0f
    8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b
    603deb1015ca71be2b73aef0857d77811f352c073b6108d7d77b6d6f23d7a80a)
ostrel_keys=("cross check" "a text key longer than thirty-two bytes, cut there")

for arm_path in hardware constant-time table; do
    for x86_path in "${x86_paths[@]}"; do
        pairing="aarch64 AES_PATH=$arm_path, x86-64 AES_PATH=$x86_path"
        for key in "${keys[@]}"; do
            for n in "${lengths[@]}"; do
                plain=$work/plain.$n
                for from in arm x86; do
                    to=x86
                    [ "$from" = arm ] || to=arm
                    what="varnix, $pairing, ${#key} digits, $n bytes, $from encrypts, $to decrypts"
                    from_path=$arm_path to_path=$x86_path
                    if [ "$from" = x86 ]; then
                        from_path=$x86_path to_path=$arm_path
                    fi
                    checks=$((checks + 1))
                    rm -f "$work/vx" "$work/back"
                    if ! side "$from" "$from_path" varnix "$plain" "$work/vx" e "$key" ||
                        ! side "$to" "$to_path" varnix "$work/vx" "$work/back" d "$key"; then
                        fail "$what: a run failed"
                        continue
                    fi
                    [ "$(stat -c %s "$work/vx")" -eq $((n + 16)) ] ||
                        fail "$what: the encrypted file is not 16 bytes longer"
                    cmp -s "$plain" "$work/back" || fail "$what: decrypted bytes differ"
                done
            done
        done

        for key in "${ostrel_keys[@]}"; do
            for n in "${lengths[@]}"; do
                [ "$n" -ge 16 ] || continue  # shorter files are left as they are, by design
                plain=$work/plain.$n
                what="ostrel, $pairing, key '$key', $n bytes"
                checks=$((checks + 1))
                cp "$plain" "$work/arm"
                cp "$plain" "$work/x86"
                if ! side arm "$arm_path" ostrel -e -k "$key" "$work/arm" ||
                    ! side x86 "$x86_path" ostrel -e -k "$key" "$work/x86"; then
                    fail "$what: an encryption failed"
                    continue
                fi
                cmp -s "$work/arm" "$work/x86" || fail "$what: the two encryptions differ"
                ! cmp -s "$work/arm" "$plain" || fail "$what: encryption changed nothing"
                # Each side decrypts what the other encrypted.
                if ! side x86 "$x86_path" ostrel -k "$key" "$work/arm" ||
                    ! side arm "$arm_path" ostrel -k "$key" "$work/x86"; then
                    fail "$what: a decryption failed"
                    continue
                fi
                cmp -s "$work/arm" "$plain" || fail "$what: x86-64 did not restore aarch64's file"
                cmp -s "$work/x86" "$plain" || fail "$what: aarch64 did not restore x86-64's file"
            done
        done
    done
done

if [ "$failures" -ne 0 ]; then
    echo "arm64_cross_check: $failures of $checks checks failed"
    exit 1
fi
echo "arm64_cross_check: all $checks checks passed"
