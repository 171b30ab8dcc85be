#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The .deb files that cpack builds from this tree: lintian finds no error or warning in them,
# their control fields, exactly the files each should hold (nothing of the tests or the build),
# the licence and changelog as Debian wants them, and tools that still work once unpacked.
# Run as: deb_test.sh <source dir> <build dir> <work dir> <version> <build type> <maintainer>
#         <bindir> <libdir> <includedir> <mandir> <datadir>; $CPACK names cpack if not on PATH.
set -u
source_dir=$1 build=$2 work=$3 version=$4 build_type=$5 maintainer=$6
bindir=$7 libdir=$8 includedir=$9 mandir=${10} datadir=${11}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"
"${CPACK:-cpack}" -G DEB --config "$build/CPackConfig.cmake" -B "$work" \
    >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; echo "FAIL: cpack -G DEB"; exit 1; }
arch=$(dpkg --print-architecture)
tools=$work/varnix-ostrel_${version}_$arch.deb
dev=$work/libostrelargs-dev_${version}_$arch.deb
debs=("$work"/*.deb)
if [ ${#debs[@]} -ne 2 ] || [ ! -f "$tools" ] || [ ! -f "$dev" ]; then
    echo "FAIL: expected $(basename "$tools") and $(basename "$dev") in $work, found: ${debs[*]}"
    exit 1
fi

# lintian at its strictest display level: an error or a warning fails, and so do the
# informational tags of stripping and hardening, which the build is meant to keep away.
lintian -EvIL +pedantic --fail-on error,warning "$tools" "$dev" >"$work/lintian.log" 2>&1 ||
    fail "lintian reports errors or warnings (or did not run):"
grep -E '^[EWIPX]: ' "$work/lintian.log" | sed 's/^/  /'
grep -qE '^I: .*(hardening-|unneeded-section)' "$work/lintian.log" &&
    fail "lintian finds binaries unhardened or not fully stripped"

# Control fields: the same in both, but for name, section and dependencies.
for deb in "$tools" "$dev"; do
    name=$(basename "$deb")
    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Version)" = "$version" ] || fail "$name: Version is [$(field Version)]"
    [ "$(field Architecture)" = "$arch" ] || fail "$name: Architecture is [$(field Architecture)]"
    [ "$(field Source)" = varnix-ostrel ] || fail "$name: Source is [$(field Source)]"
    [ "$(field Maintainer)" = "$maintainer" ] ||
        fail "$name: Maintainer is [$(field Maintainer)], not PACKAGE_MAINTAINER [$maintainer]"
    description=$(field Description)
    [ "$(printf '%s\n' "$description" | wc -l)" -gt 2 ] ||
        fail "$name: Description has no long part: [$description]"
done
[ "$(dpkg-deb -f "$tools" Package)" = varnix-ostrel ] || fail "tools package misnamed"
[ "$(dpkg-deb -f "$dev" Package)" = libostrelargs-dev ] || fail "library package misnamed"
[ "$(dpkg-deb -f "$tools" Section)" = utils ] || fail "tools package not in section utils"
[ "$(dpkg-deb -f "$dev" Section)" = libdevel ] || fail "library package not in section libdevel"
depends=$(dpkg-deb -f "$tools" Depends)
for lib in libc6 libstdc++6; do
    [[ $depends == *"$lib"* ]] || fail "tools: Depends [$depends] lacks $lib"
done

# Libraries in the multiarch folder, where pkg-config for this architecture looks.
if command -v dpkg-architecture >/dev/null; then
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
    [ "$libdir" = "lib/$multiarch" ] || fail "libdir is $libdir, not lib/$multiarch"
fi

# Files: exactly these, with the programs executable and the rest not.
if [ -z "$build_type" ]; then config=noconfig; else config=${build_type,,}; fi
expected_tools=$(LC_ALL=C sort <<EOF_TOOLS
./usr/$bindir/ostrel
./usr/$bindir/varnix
./usr/$datadir/bash-completion/completions/ostrel
./usr/$datadir/bash-completion/completions/varnix
./usr/$datadir/doc/varnix-ostrel/changelog.gz
./usr/$datadir/doc/varnix-ostrel/copyright
./usr/$datadir/fish/vendor_completions.d/ostrel.fish
./usr/$datadir/fish/vendor_completions.d/varnix.fish
./usr/$datadir/zsh/vendor-completions/_ostrel
./usr/$datadir/zsh/vendor-completions/_varnix
./usr/$mandir/man1/ostrel.1.gz
./usr/$mandir/man1/varnix.1.gz
EOF_TOOLS
)
expected_dev=$(LC_ALL=C sort <<EOF_DEV
./usr/$datadir/doc/libostrelargs-dev/changelog.gz
./usr/$datadir/doc/libostrelargs-dev/copyright
./usr/$includedir/ostrelargs/cmdline/cmd_arg.h
./usr/$includedir/ostrelargs/cmdline/cmd_cxx17.h
./usr/$includedir/ostrelargs/cmdline/cmd_global_names.h
./usr/$includedir/ostrelargs/cmdline/cmd_help.h
./usr/$includedir/ostrelargs/cmdline/cmd_line.h
./usr/$includedir/ostrelargs/cmdline/cmd_lists.h
./usr/$libdir/cmake/ostrelargs/ostrelargs-config-version.cmake
./usr/$libdir/cmake/ostrelargs/ostrelargs-config.cmake
./usr/$libdir/cmake/ostrelargs/ostrelargs-targets-$config.cmake
./usr/$libdir/cmake/ostrelargs/ostrelargs-targets.cmake
./usr/$libdir/libostrelargs.a
./usr/$libdir/pkgconfig/ostrelargs.pc
EOF_DEV
)
check_files() {
    local deb=$1 expected=$2 listing actual
    listing=$(dpkg-deb -c "$deb")
    actual=$(awk '$1 !~ /^d/ { print $6 }' <<<"$listing" | LC_ALL=C sort)
    if [ "$actual" != "$expected" ]; then
        fail "$(basename "$deb"): the files differ from the expected list:"
        diff <(echo "$expected") <(echo "$actual") | sed -n 's/^[<>]/  &/p'
    fi
    while read -r mode _ _ _ _ path _; do
        case $mode:$path in
        d*) ;;
        *:./usr/$bindir/*) [[ $mode == -rwxr-xr-x ]] || fail "$path has mode $mode" ;;
        *) [[ $mode == -rw-r--r-- ]] || fail "$path has mode $mode" ;;
        esac
    done <<<"$listing"
}
check_files "$tools" "$expected_tools"
check_files "$dev" "$expected_dev"

root=$work/root
dpkg-deb -x "$tools" "$root"
dpkg-deb -x "$dev" "$root"

# The copyright file is LICENSE in Debian's machine-readable form: its holder on the Copyright
# line, and its text, line for line, as the body of the licence.
for package in varnix-ostrel libostrelargs-dev; do
    copyright=$root/usr/$datadir/doc/$package/copyright
    [ "$(head -n 1 "$copyright")" = \
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
        fail "$package: the copyright file is not in the machine-readable format"
    holder=$(sed -n 's/^Copyright (c) //p' "$source_dir/LICENSE")
    grep -qxF "Copyright: $holder" "$copyright" || fail "$package: no Copyright: $holder"
    body=$(sed -n '/^License: Expat$/,$p' "$copyright" | tail -n +2 | sed -e 's/^ //' -e 's/^\.$//')
    [ "$body" = "$(sed '1,/^Copyright (c)/d' "$source_dir/LICENSE" | sed '1{/^$/d}')" ] ||
        fail "$package: the licence text in the copyright file differs from LICENSE"
done

# The changelog's newest entry is this version, so a new version cannot ship without one.
for package in varnix-ostrel libostrelargs-dev; do
    changelog=$root/usr/$datadir/doc/$package/changelog.gz
    newest=$(gzip -dc "$changelog" | head -n 1)
    [[ $newest == "varnix-ostrel ($version) "* ]] ||
        fail "$package: the changelog's newest entry is [$newest], not version $version"
done

# The unpacked (stripped) programs still do their work: a round trip through each.
head -c 100 /dev/urandom >"$work/plain"
cp "$work/plain" "$work/inplace"
key=000102030405060708090a0b0c0d0e0f
"$root/usr/$bindir/varnix" "$work/plain" "$work/cipher" e $key &&
    "$root/usr/$bindir/varnix" "$work/cipher" "$work/back" d $key &&
    cmp -s "$work/plain" "$work/back" || fail "packaged varnix does not round-trip"
"$root/usr/$bindir/ostrel" -e -k secret "$work/inplace" &&
    ! cmp -s "$work/plain" "$work/inplace" &&
    "$root/usr/$bindir/ostrel" -k secret "$work/inplace" &&
    cmp -s "$work/plain" "$work/inplace" || fail "packaged ostrel does not round-trip"

if ((failures > 0)); then
    echo "$failures package check(s) failed"
    exit 1
fi
echo "$(basename "$tools"), $(basename "$dev"): lintian clean; fields, files and programs as expected"
