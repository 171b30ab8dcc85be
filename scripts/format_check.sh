#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The layout check of every C++ source: each tracked .h and .cpp laid out as .clang-format says,
# checked, never changed. Run by ./check and by .ci/run, so a local green is a green CI here too.
# Debian's package clang-format, built from the same source as its package clang (which
# scripts/bootstrap.sh installs), so the two are of one release; a formatter of another release
# may lay the same file out differently, so no other one on the PATH is taken.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=/usr/bin/clang-format
if [ ! -x "$formatter" ]; then
  echo "format check: $formatter is missing (Debian package clang-format)" >&2
  exit 1
fi
echo "=== format check: clang-format --dry-run -Werror on every tracked .h and .cpp"
"$formatter" --version
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z -- '*.h' '*.cpp' | xargs -0 "$formatter" --dry-run -Werror
else
  # A copy without git's records: every source outside the build trees.
  find . -path ./build -prune -o \( -name '*.h' -o -name '*.cpp' \) -print0 |
    xargs -0 "$formatter" --dry-run -Werror
fi
echo "format check: every source is laid out as .clang-format says"
