#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The branches of ostrel/ and of the platform journal and mapped-file code that no test reaches:
# builds the coverage preset, runs the suite in it, and lists each file's branch figures and
# then every line with a branch never taken. Usage: scripts/coverage_gaps.sh [--no-run]
# (--no-run reports on the counters of the last run without building or testing again).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/coverage"
cd "$root"
if [[ "${1:-}" != "--no-run" ]]; then
  cmake --preset coverage >/dev/null
  cmake --build build/coverage -j4 >/dev/null
  find "$build" -name '*.gcda' -delete
  # Failures are listed by ctest; the report is wanted either way.
  ctest --preset coverage -j4 || true
fi
filters=(--filter 'ostrel/' --filter 'platform/journal_file\.h'
         --filter 'platform/mapped_file\.h' --filter 'platform/posix/journal_file\.cpp'
         --filter 'platform/posix/mapped_file\.cpp')
json=$(mktemp)
trap 'rm -f "$json"' EXIT
# Branches the compiler adds for exceptions are no path of this code (it throws nothing).
gcovr -r "$root" "$build" "${filters[@]}" --exclude-throw-branches --exclude-unreachable-branches \
  --json -o "$json"
python3 - "$json" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
total_all = taken_all = 0
gaps = []
print(f"{'file':45} {'branches':>8} {'taken':>6} {'%':>6}")
for f in sorted(data["files"], key=lambda f: f["file"]):
    total = taken = 0
    for line in f["lines"]:
        if line.get("gcovr/noncode"):
            continue
        branches = line["branches"]
        missed = sum(1 for b in branches if b["count"] == 0)
        total += len(branches)
        taken += len(branches) - missed
        if missed:
            gaps.append((f["file"], line["line_number"], missed, len(branches)))
    total_all += total
    taken_all += taken
    if total:
        print(f"{f['file']:45} {total:8} {taken:6} {100.0 * taken / total:6.1f}")
if total_all:
    print(f"{'all':45} {total_all:8} {taken_all:6} {100.0 * taken_all / total_all:6.1f}")
print()
print("Lines with a branch no test takes (file:line missed/branches):")
for file, line, missed, n in gaps:
    print(f"  {file}:{line} {missed}/{n}")
PY
