#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# ostrel.exe on a sparse file that its disk cannot hold, on a small tmpfs mounted for the test:
# refused before anything is written when the holes need more than the free space (status 2,
# file and disk as they were), and when the free space runs out during the run (the journal
# took it), every block put back (status 11), nothing left beside the file. Needs root (mount);
# skipped otherwise (status 77).
# Usage: full_disk_test.sh WINE OSTREL_EXE
set -u
wine=$1
ostrel=$2
[ "$(id -u)" = 0 ] || { echo "mounting a tmpfs needs root"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/full_disk.XXXXXX")
disk=$work/disk
mkdir "$disk"
if ! mount -t tmpfs -o size=72m tmpfs "$disk" 2>/dev/null; then
  rmdir "$disk"; rm -rf "$work"; echo "cannot mount a tmpfs here"; exit 77
fi
cleanup() { umount "$disk"; rm -rf "$work"; }
trap cleanup EXIT
failed=0
check() {  # what, condition...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failed=$((failed + 1)); fi
}
free_kib() { df -k --output=avail "$disk" | tail -1 | tr -d ' '; }

# A file of SIZE with a few written pages among its holes, and its checksum.
make_sparse() {
  rm -f "$disk"/*
  truncate -s "$1" "$disk/f"
  head -c 12288 /dev/urandom | dd of="$disk/f" bs=4096 seek=100 conv=notrunc status=none
  head -c 4096 /dev/urandom | dd of="$disk/f" bs=4096 seek=16500 conv=notrunc status=none
  sum=$(sha256sum <"$disk/f")
}
run() {  # the status of ostrel.exe -e on the file; its standard error in $err
  "$wine" "$ostrel" -e -k "full disk" "$(winepath -w "$disk/f" 2>/dev/null)" 2>"$work/err" >/dev/null
  local status=$?
  err=$(tr -d '\r' <"$work/err")
  return $status
}
same() { [ "$(sha256sum <"$disk/f")" = "$sum" ]; }
alone() { [ "$(ls -A "$disk")" = f ]; }

# 100 MiB of holes on a 72 MiB disk.
make_sparse 100M
before=$(free_kib)
run; status=$?
check "holes beyond the free space: status 2" [ "$status" = 2 ]
check "holes beyond the free space: the message" [ "$(printf '%s\n' "$err" | head -n 1)" = "Couldn't open file mapping with CreateFileMapping()" ]
# Then the reason, naming the file: the disk's room, never "empty".
reason=$(printf '%s\n' "$err" | sed -n 2p)
reason_names_room() { [ "${reason#ostrel: }" != "$reason" ] && [ "${reason%empty}" = "$reason" ]; }
check "holes beyond the free space: the reason line" reason_names_room
check "holes beyond the free space: file untouched" same
check "holes beyond the free space: nothing beside it" alone
check "holes beyond the free space: disk as free as before" [ "$(free_kib)" = "$before" ]

# 70 MiB of holes fit, but not once the journal has its 4 MiB: the disk fills in the second zone.
make_sparse 70M
run; status=$?
check "disk full during the run: status 11" [ "$status" = 11 ]
check "disk full during the run: the message" [ "$err" = "The crash journal could not be written: every block was put back, the file is as it was" ]
check "disk full during the run: every block put back" same
check "disk full during the run: no journal left" alone

[ "$failed" = 0 ] || { echo "$failed of the checks failed"; exit 1; }
