#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds both tools and the whole test suite for Windows and runs every test under wine, in
# a fresh wine prefix that is removed again at the end. The argument names the build: `windows`
# (the default: 32-bit, preset `windows`, a win32 prefix) or `windows64` (64-bit, preset
# `windows64`, a win64 prefix, then scripts/cross_check.sh against the other builds).
# Needs g++-mingw-w64-i686 (32-bit) or g++-mingw-w64-x86-64 (64-bit), wine, wine64, wine32:i386
# and Debian's GoogleTest sources (/usr/src/googletest).
# WINDOWS_TIME_LIMIT (seconds, default 1500) bounds the build and the tests together.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:-windows}
case $preset in
windows) compiler=i686-w64-mingw32-g++-posix arch=win32 ;;
windows64) compiler=x86_64-w64-mingw32-g++-posix arch=win64 ;;
*) echo "windows_tests: no Windows build named $preset (windows, windows64)" >&2; exit 2 ;;
esac

for tool in "$compiler" wine wineserver; do
  command -v "$tool" >/dev/null || { echo "windows_tests: $tool not found" >&2; exit 1; }
done
# A win64 prefix is made by the 64-bit loader, which Debian keeps off the PATH. The cross-check
# after the 64-bit suite builds the other three builds' tools.
loader=wine
if [ "$arch" = win64 ]; then
  for tool in x86_64-w64-mingw32-objdump i686-w64-mingw32-g++-posix aarch64-linux-gnu-g++ \
      qemu-aarch64 g++; do
    command -v "$tool" >/dev/null || { echo "windows_tests: $tool not found" >&2; exit 1; }
  done
  [ -e /usr/lib/aarch64-linux-gnu/libstdc++.so.6 ] ||
    { echo "windows_tests: libstdc++6:arm64 not installed" >&2; exit 1; }
  loader=$(command -v /usr/lib/wine/wine64 wine64 | head -n 1) ||
    { echo "windows_tests: wine64 not found" >&2; exit 1; }
  export WINELOADER=$loader
fi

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
export WINEARCH=$arch
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml=;winedbg.exe=d"
unset DISPLAY

limit=${WINDOWS_TIME_LIMIT:-1500}
started=$(date +%s)
# Runs a step with what is left of the time limit.
bounded() {
  local left=$((limit - ($(date +%s) - started)))
  if [ "$left" -le 0 ]; then
    echo "windows_tests: the time limit of ${limit} s ran out before: $*" >&2
    return 124
  fi
  timeout --kill-after=30 "$left" "$@"
}

# Both keep the standard streams of whoever starts them unless sent elsewhere, and a caller
# that waits for those pipes to close would wait for ever.
wineserver -p </dev/null >/dev/null 2>&1
"$loader" wineboot -i </dev/null >/dev/null 2>&1

bounded cmake --workflow --preset "$preset"
if [ "$preset" = windows ]; then
  echo "windows_tests: done in $(($(date +%s) - started)) s"
  exit 0
fi

# Both tools carry the VAES instructions (compiled per function, so the build flags alone do not
# show it). The Windows x64 stack is kept 16-byte aligned only, and its unwinding rules do not let
# a function align its own frame further: an aligned 32-byte move to or from the stack would
# fault on every other call, so none may be there.
for tool in varnix ostrel; do
  code=$(x86_64-w64-mingw32-objdump -d "build/windows64/$tool/$tool.exe")
  grep -qE 'vaesenc +[^,]*,%ymm' <<<"$code" ||
    { echo "windows_tests: no 256-bit vaesenc in $tool.exe" >&2; exit 1; }
  if grep -E 'vmov(dqa|aps|apd)[^(]*\((%rsp|%rbp)' <<<"$code" | grep -q ymm; then
    echo "windows_tests: an aligned 32-byte stack access in $tool.exe:" >&2
    grep -E 'vmov(dqa|aps|apd)[^(]*\((%rsp|%rbp)' <<<"$code" | grep ymm | head -n 5 >&2
    exit 1
  fi
done

# Files cross between every build: x86-64 Linux, aarch64 Linux, 32-bit and 64-bit Windows. The
# other builds' tools come from their own build folders where those are configured (brought up to
# date here), else from a tools-only build under build/cross-check/.
tools_of() {  # tools_of <build folder> [configure arguments...]
  local dir=$1
  shift
  [ -f "$dir/CMakeCache.txt" ] ||
    bounded cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" \
      >/dev/null
  bounded cmake --build "$dir" --target varnix ostrel >/dev/null
}
linux=build/release win32=build/windows arm64=build/arm64
[ -f "$linux/CMakeCache.txt" ] || linux=build/cross-check/linux
[ -f "$win32/CMakeCache.txt" ] || win32=build/cross-check/win32
[ -f "$arm64/CMakeCache.txt" ] || arm64=build/cross-check/arm64
tools_of "$linux"
tools_of "$win32" --toolchain cmake/toolchain-i686-w64-mingw32.cmake
tools_of "$arm64" --toolchain cmake/toolchain-aarch64-linux-gnu.cmake
bounded bash scripts/cross_check.sh linux="$linux" arm64="$arm64" win32="$win32" \
  win64=build/windows64
echo "windows_tests: done in $(($(date +%s) - started)) s"
