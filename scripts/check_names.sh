#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The naming rule of docs/DEVELOPMENT.md in the product code (aes/ varnix/ cmdline/ ostrel/
# platform/): no `g_` prefix for globals and no `k` prefix for constants. Lists every such
# identifier with its file and line, and fails when there is one. Comments, string and character
# literals are left out (a comment may show `-kVALUE`); so are the system's own names, none of
# which the product uses today.
# Run as: scripts/check_names.sh [checkout]   (default: the checkout this script is in)
set -u
root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2

found=$(git ls-files -z -- 'aes/*' 'varnix/*' 'cmdline/*' 'ostrel/*' 'platform/*' |
    grep -z -E '\.(h|cpp)$' | xargs -0 perl -0777 -ne '
        my $text = $_;
        # Comments and literals become blanks of the same lines, so line numbers stay.
        $text =~ s{(/\*.*?\*/|//[^\n]*|R"([^(]*)\(.*?\)\2"|"(?:\\.|[^"\\\n])*"|'"'"'(?:\\.|[^'"'"'\\\n])*'"'"')}
                  { (my $s = $1) =~ s/[^\n]/ /g; $s }gse;
        my $line = 1;
        for my $part (split /(\n)/, $text) {
            if ($part eq "\n") { $line++; next; }
            while ($part =~ /(?<![A-Za-z0-9_])(g_[A-Za-z0-9_]+|k[A-Z][A-Za-z0-9_]*)/g) {
                print "$ARGV:$line: $1\n";
            }
        }
        close ARGV;')

if [ -n "$found" ]; then
    echo "$found"
    echo "$(wc -l <<<"$found") name(s) with a g_ or k prefix in the product code" \
        "(docs/DEVELOPMENT.md, Naming)" >&2
    exit 1
fi
echo "no g_ or k prefix in the product code"
