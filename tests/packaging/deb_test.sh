#!/usr/bin/env bash
# The .deb that cpack builds from this tree: its control fields, exactly the files it should
# hold (nothing of the tests or the build), and tools that still work once unpacked.
# Run as: deb_test.sh <build dir> <work dir> <version> <build type>
#         <bindir> <libdir> <includedir> <mandir> <datadir>; $CPACK names cpack if not on PATH.
set -u
build=$1 work=$2 version=$3 build_type=$4
bindir=$5 libdir=$6 includedir=$7 mandir=$8 datadir=$9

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
debs=("$work"/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "FAIL: expected one .deb in $work, found: ${debs[*]}"
    exit 1
fi
deb=${debs[0]}

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = varnix-ostrel ] || fail "Package is [$(field Package)]"
[ "$(field Version)" = "$version" ] || fail "Version is [$(field Version)], not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
    fail "Architecture is [$(field Architecture)]"
[[ $(field Maintainer) == *?' <'?*@?*'>' ]] || fail "Maintainer is [$(field Maintainer)]"
depends=$(field Depends)
for lib in libc6 libstdc++6; do
    [[ $depends == *"$lib"* ]] || fail "Depends [$depends] lacks $lib"
done
description=$(field Description)
[ "$(printf '%s\n' "$description" | wc -l)" -gt 2 ] ||
    fail "Description has no long part: [$description]"

# Files: exactly these, with the programs executable and the rest not.
if [ -z "$build_type" ]; then config=noconfig; else config=${build_type,,}; fi
expected=$(LC_ALL=C sort <<EOF
./usr/$bindir/ostrel
./usr/$bindir/varnix
./usr/$datadir/bash-completion/completions/ostrel
./usr/$datadir/bash-completion/completions/varnix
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
./usr/$mandir/man1/ostrel.1
./usr/$mandir/man1/varnix.1
EOF
)
listing=$(dpkg-deb -c "$deb")
actual=$(awk '$1 !~ /^d/ { print $6 }' <<<"$listing" | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
    fail "the package's files differ from the expected list:"
    diff <(echo "$expected") <(echo "$actual") | sed -n 's/^[<>]/  &/p'
fi
while read -r mode _ _ _ _ path _; do
    case $mode:$path in
    d*) ;;
    *:./usr/$bindir/*) [[ $mode == -rwxr-xr-x ]] || fail "$path has mode $mode" ;;
    *) [[ $mode == -rw-r--r-- ]] || fail "$path has mode $mode" ;;
    esac
done <<<"$listing"

# The unpacked (stripped) programs still do their work: a round trip through each.
root=$work/root
dpkg-deb -x "$deb" "$root"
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
echo "$(basename "$deb"): control fields, file list and programs as expected"
