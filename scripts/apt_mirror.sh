#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the Debian archive this machine's apt fetches a release from, for a tool that fetches
# one of its own (debootstrap): the first enabled "deb" entry, in the order apt reads them
# (sources.list, then sources.list.d/ by name; one-line .list and deb822 .sources files), that
# serves the suite asked for; failing that, the first one that serves any release's own suite
# (bookworm, trixie, stable, sid; never a -security or -updates suite, which hold only a
# release's fixes). Prints nothing and fails when there is none, so that a caller never falls
# back on a host of its own choosing.
# Run as: scripts/apt_mirror.sh [suite] [apt dir]   (default: bookworm, /etc/apt)
set -u
suite=${1:-bookworm}
dir=${2:-/etc/apt}

# Each candidate as "<rank> <uri>": rank 0 serves the suite, rank 1 another release's own suite.
candidates() {
    local f
    for f in "$dir/sources.list" "$dir"/sources.list.d/*; do
        [ -f "$f" ] || continue
        case $f in
        *.list) one_line "$f" ;;
        *.sources) deb822 "$f" ;;
        esac
    done
}

# "deb [options] uri suite component...", a "#" starting a comment anywhere on the line.
one_line() {
    awk -v suite="$suite" '
        { sub(/#.*/, "") }
        $1 != "deb" { next }
        {
            i = 2
            if ($i ~ /^\[/) {
                while (i <= NF && $i !~ /\]$/) i++
                i++
            }
            uri = $i
            s = $(i + 1)
            if (uri !~ /^(https?|ftp|file):\/\//) next
            if (s == suite) print 0, uri
            else if (s != "" && s !~ /[-\/]/) print 1, uri
        }' "$1"
}

# Stanzas of "Field: value" lines, blank lines between them; a value goes on over lines that
# start with a blank; field names are matched regardless of case.
deb822() {
    awk -v suite="$suite" '
        function flush(   n, m, i, j, best, u, s) {
            if ((" " types " ") ~ / deb / && enabled !~ /^(no|false|0)$/) {
                best = 2
                m = split(suites, s, " ")
                for (j = 1; j <= m; j++) {
                    if (s[j] == suite) best = 0
                    else if (best > 1 && s[j] !~ /[-\/]/) best = 1
                }
                n = split(uris, u, " ")
                if (best < 2)
                    for (i = 1; i <= n; i++)
                        if (u[i] ~ /^(https?|ftp|file):\/\//) print best, u[i]
            }
            types = uris = suites = enabled = last = ""
        }
        /^#/ { next }
        /^[ \t]*$/ { flush(); next }
        /^[ \t]/ {
            if (last == "types") types = types " " $0
            else if (last == "uris") uris = uris " " $0
            else if (last == "suites") suites = suites " " $0
            next
        }
        {
            colon = index($0, ":")
            if (colon == 0) next
            last = tolower(substr($0, 1, colon - 1))
            value = substr($0, colon + 1)
            if (last == "types") types = value
            else if (last == "uris") uris = value
            else if (last == "suites") suites = value
            else if (last == "enabled") { enabled = tolower(value); gsub(/[ \t]/, "", enabled) }
        }
        END { flush() }' "$1"
}

list=$(candidates)
mirror=$(awk '$1 == 0 { print $2; exit }' <<<"$list")
[ -n "$mirror" ] || mirror=$(awk '$1 == 1 { print $2; exit }' <<<"$list")
[ -n "$mirror" ] || exit 1
echo "$mirror"
