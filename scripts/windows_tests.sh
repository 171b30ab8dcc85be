#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds both tools and the whole test suite for 32-bit Windows (preset `windows`) and runs
# every test under wine, in a fresh wine prefix that is removed again at the end.
# Needs g++-mingw-w64-i686, wine, wine32:i386 and Debian's GoogleTest sources (/usr/src/googletest).
# WINDOWS_TIME_LIMIT (seconds, default 1500) bounds the build and the tests together.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in i686-w64-mingw32-g++-posix wine wineserver; do
  command -v "$tool" >/dev/null || { echo "windows_tests: $tool not found" >&2; exit 1; }
done

# The prefix and wine's own temporary files (its server's socket folder among them) live in one
# folder, removed at the end.
work=$(mktemp -d "${TMPDIR:-/tmp}/windows-tests.XXXXXX")
prefix=$work/prefix
mkdir "$prefix" "$work/tmp"
export TMPDIR=$work/tmp
cleanup() {
  # Ends the server and every wine process of this prefix, a test left hanging included.
  WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export WINEPREFIX=$prefix
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml=;winedbg.exe=d"
unset DISPLAY

# Both keep the standard streams of whoever starts them unless sent elsewhere, and a caller
# that waits for those pipes to close would wait for ever.
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot -i </dev/null >/dev/null 2>&1

timeout --kill-after=30 "${WINDOWS_TIME_LIMIT:-1500}" cmake --workflow --preset windows
