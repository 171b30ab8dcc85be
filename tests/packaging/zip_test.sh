#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows zip that cpack builds from the cross-built tree: exactly both programs, the licence
# and the text on how to use them, in one top folder, texts with CR LF line ends; and programs
# that still work once unpacked (run through wine).
# Run as: zip_test.sh <source dir> <build dir> <work dir> <version> <pointer size: 4 or 8>
#         $CPACK names cpack if not on PATH, $WINE the program that runs a Windows executable.
set -u
source_dir=$1 build=$2 work=$3 version=$4 pointer_size=$5
case $pointer_size in
4) bits=32 format='PE32 executable (console) Intel 80386' ;;
8) bits=64 format='PE32+ executable (console) x86-64' ;;
*) echo "FAIL: pointer size $pointer_size is neither 4 nor 8"; exit 1 ;;
esac
wine=${WINE:-wine}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"
"${CPACK:-cpack}" -G ZIP --config "$build/CPackConfig.cmake" -B "$work" \
    >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; echo "FAIL: cpack -G ZIP"; exit 1; }
top=varnix-ostrel-$version-win$bits
zip=$work/$top.zip
zips=("$work"/*.zip)
if [ ${#zips[@]} -ne 1 ] || [ ! -f "$zip" ]; then
    echo "FAIL: expected $top.zip in $work, found: ${zips[*]}"
    exit 1
fi

unpacked=$work/unpacked
mkdir "$unpacked"
(cd "$unpacked" && "${CMAKE:-cmake}" -E tar xf "$zip") || { echo "FAIL: cannot unpack $zip"; exit 1; }
actual=$(cd "$unpacked" && find . -type f | LC_ALL=C sort)
expected=$(printf './%s/%s\n' "$top" LICENSE.txt "$top" README.txt "$top" ostrel.exe \
    "$top" varnix.exe)
if [ "$actual" != "$expected" ]; then
    fail "the zip's files differ from the expected list:"
    diff <(echo "$expected") <(echo "$actual") | sed -n 's/^[<>]/  &/p'
fi

dir=$unpacked/$top
for text in LICENSE.txt README.txt; do
    [ -f "$dir/$text" ] || continue
    # Every line ends in CR LF: no LF without its CR.
    if tr -d '\r' <"$dir/$text" | cmp -s - "$dir/$text" ||
        [ "$(grep -c $'\r$' "$dir/$text")" != "$(wc -l <"$dir/$text")" ]; then
        fail "$text does not end its lines in CR LF"
    fi
done
[ -f "$dir/LICENSE.txt" ] && { tr -d '\r' <"$dir/LICENSE.txt" | cmp -s - "$source_dir/LICENSE"; } ||
    fail "LICENSE.txt is not the project's LICENSE"
grep -q 'varnix in_filename out_filename \[d/e\] key_in_hex' "$dir/README.txt" 2>/dev/null ||
    fail "README.txt does not show varnix's usage line"
# The text is both manual pages, rendered without hyphenation, so option names stay whole.
for heading in 'VARNIX(1)' 'OSTREL(1)' 'EXIT STATUS'; do
    grep -qF "$heading" "$dir/README.txt" 2>/dev/null || fail "README.txt lacks $heading"
done
grep -qF 'ostrel [-e] -k String input-file' "$dir/README.txt" 2>/dev/null ||
    fail "README.txt does not show ostrel's synopsis as one line"

for exe in varnix.exe ostrel.exe; do
    [ -f "$dir/$exe" ] || continue
    [[ $(file -b "$dir/$exe") == "$format"* ]] ||
        fail "$exe is not a $bits-bit console program: $(file -b "$dir/$exe")"
done

# The unpacked programs do their work: a round trip through each, inside the unpacked folder.
if [ -f "$dir/varnix.exe" ] && [ -f "$dir/ostrel.exe" ]; then
    cd "$dir" || exit 1
    head -c 100 /dev/urandom >plain
    cp plain inplace
    key=000102030405060708090a0b0c0d0e0f
    "$wine" ./varnix.exe plain cipher e $key </dev/null &&
        "$wine" ./varnix.exe cipher back d $key </dev/null &&
        cmp -s plain back || fail "the zip's varnix.exe does not round-trip"
    "$wine" ./ostrel.exe -e -k secret inplace </dev/null &&
        ! cmp -s plain inplace &&
        "$wine" ./ostrel.exe -k secret inplace </dev/null &&
        cmp -s plain inplace || fail "the zip's ostrel.exe does not round-trip"
fi

if ((failures > 0)); then
    echo "$failures zip check(s) failed"
    exit 1
fi
echo "$top.zip: both programs, the licence and the usage text, and programs that work"
