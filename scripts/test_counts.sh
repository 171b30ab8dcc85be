#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# After a ctest run: how many tests there were, how many failed and how many did not run, as the
# last line of ./check. The counts live here rather than in any document, which they would
# outdate with every new test.
# Run as: test_counts.sh <ctest's console output>
set -euo pipefail
console=$1

# ctest's summary: "100% tests passed, 0 tests failed out of 816".
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$console" |
    tail -n 1) || true
if [ -z "$summary" ]; then
    echo "Test counts: none, ctest did not get to run the tests."
    exit 0
fi
total=${summary##* out of }
failed=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
not_run=$(sed -n '/^The following tests did not run:/,/^[^[:space:]]/s/^[[:space:]]*[0-9]* - //p' \
    "$console" | grep -c . || true)
echo "Test counts: $total in all, $failed failed, $not_run did not run."
