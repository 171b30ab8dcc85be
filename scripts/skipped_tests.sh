#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# After a ctest run: every test that did not run, with the reason it gave, since ctest's own
# summary names a skipped test but not why. GoogleTest prints the reason of a GTEST_SKIP between
# its "file:line: Skipped" line and "[  SKIPPED ]", which the full log keeps.
# Run as: skipped_tests.sh <ctest's console output> <build dir>/Testing/Temporary/LastTest.log
set -euo pipefail
console=$1 log=$2

# "\t493 - Some.Name (Skipped)" lines under ctest's "The following tests did not run:".
not_run=$(sed -n '/^The following tests did not run:/,/^[^[:space:]]/s/^[[:space:]]*[0-9]* - //p' \
    "$console")
if [ -z "$not_run" ]; then
    echo "Every test ran: none was skipped or disabled."
    exit 0
fi

echo "Tests that did not run, and why:"
while read -r line; do
    name=${line% (*)}
    how=${line##* (}
    how=${how%)}
    reason=
    if [ "$how" = Skipped ] && [ -f "$log" ]; then
        reason=$(awk -v name="$name" '
            /^[0-9]+\/[0-9]+ Test: / { current = substr($0, index($0, ": ") + 2); next }
            current != name { next }
            /: Skipped$/ { taking = 1; next }
            taking && /^\[  SKIPPED \]/ { exit }
            taking && NF { printf "%s%s", (said ? " " : ""), $0; said = 1 }
        ' "$log")
    fi
    case $how in
    Disabled) reason=${reason:-disabled in the build files} ;;
    *) reason=${reason:-no reason given} ;;
    esac
    echo "  $name ($how): $reason"
done <<<"$not_run"
