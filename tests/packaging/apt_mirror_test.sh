#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/apt_mirror.sh over apt configurations of both forms: it finds the archive of the suite
# asked for, in the order apt reads the files, past security archives, source-only and disabled
# entries, options and comments; and it fails, printing nothing, where no entry will do.
# Run as: apt_mirror_test.sh <repository> <work dir>
set -u
repo=$1 work=$2
failures=0
rm -rf "$work"
mkdir -p "$work"

# check <name> <suite> <expected mirror, or "" for a failure>; the files come from the caller's
# put calls into $etc.
check() {
    local name=$1 suite=$2 want=$3 got status
    got=$(bash "$repo/scripts/apt_mirror.sh" "$suite" "$etc")
    status=$?
    if [ -z "$want" ]; then
        if [ $status -eq 0 ] || [ -n "$got" ]; then
            echo "FAIL: $name: expected a failure, got status $status and [$got]"
            failures=$((failures + 1))
        fi
    elif [ $status -ne 0 ] || [ "$got" != "$want" ]; then
        echo "FAIL: $name: expected [$want], got status $status and [$got]"
        failures=$((failures + 1))
    fi
}
fresh() {
    etc=$work/$1
    mkdir -p "$etc/sources.list.d"
}
put() { cat >"$etc/$1"; }

fresh deb822-security-first
put sources.list.d/debian.sources <<'EOF_'
Types: deb
# a snapshot of the same archive
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main

Types: deb
URIs: http://archive.example/debian
Suites: bookworm bookworm-updates
Components: main
EOF_
check "the security stanza before the archive" bookworm http://archive.example/debian

fresh deb822-skipped-stanzas
put sources.list.d/debian.sources <<'EOF_'
Types: deb-src
URIs: http://sources.example/debian
Suites: bookworm

Types: deb
URIs: http://off.example/debian
Suites: bookworm
Enabled: no

types: deb-src deb
uris:
  cdrom:[Debian 12]/
  https://multi.example/debian
suites:
  bookworm
  bookworm-updates
EOF_
check "source-only, disabled, a cdrom URI; lower-case fields over lines" bookworm \
    https://multi.example/debian

fresh one-line-first
put sources.list <<'EOF_'
# deb http://commented.example/debian bookworm main
deb-src http://sources.example/debian bookworm main
deb [ arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg ] http://list.example/debian bookworm main # the archive
EOF_
put sources.list.d/a.sources <<'EOF_'
Types: deb
URIs: http://later.example/debian
Suites: bookworm
EOF_
check "sources.list (options in brackets, comments) before sources.list.d" bookworm \
    http://list.example/debian

fresh suite-preferred
put sources.list.d/10-trixie.list <<'EOF_'
deb [arch=amd64] http://trixie.example/debian trixie main
EOF_
put sources.list.d/20-bookworm.sources <<'EOF_'
Types: deb
URIs: http://bookworm.example/debian
Suites: bookworm
EOF_
put sources.list.d/05-off.sources.disabled <<'EOF_'
Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
EOF_
check "the entry serving the suite asked for, past another release" bookworm \
    http://bookworm.example/debian
check "the other release's entry when it is the one asked for" trixie http://trixie.example/debian
check "another release's archive when none serves the suite" sid http://trixie.example/debian

fresh fixes-only
put sources.list <<'EOF_'
deb http://security.example/debian-security bookworm-security main
deb http://security.example/debian-security bookworm/updates main
EOF_
put sources.list.d/updates.sources <<'EOF_'
Types: deb
URIs: http://archive.example/debian
Suites: bookworm-updates bookworm-backports
EOF_
check "only security, updates and backports suites" bookworm ""

fresh empty
check "no sources at all" bookworm ""

rm -rf "$work"
if ((failures > 0)); then
    echo "$failures mirror check(s) failed"
    exit 1
fi
echo "the mirror comes from apt's sources in every case"
