#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Lists the project's source and build files whose first lines carry no
# "SPDX-License-Identifier: MIT" line, and fails when there is one. Data (test vectors, golden
# texts, fuzz inputs), documents, JSON (which has no comments) and the licence itself are left out.
# Run as: scripts/check_spdx.sh [checkout]   (default: the checkout this script is in)
set -u
root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2

missing=0
while IFS= read -r file; do
    case $file in
    *.cpp | *.h | *.cmake | *.in | */CMakeLists.txt | CMakeLists.txt | *.sh | *.bash | *.zsh | \
        *.fish | *.py | completion/_* | .ci/run | demo | check | man/*.1 | .clang-format | .gitignore) ;;
    *) continue ;;
    esac
    if ! head -n 5 "$file" | grep -q 'SPDX-License-Identifier: MIT'; then
        echo "$file"
        missing=$((missing + 1))
    fi
done < <(git ls-files)

if ((missing > 0)); then
    echo "$missing file(s) without an SPDX-License-Identifier: MIT line in their first 5 lines" >&2
    exit 1
fi
echo "every source and build file names its licence"
