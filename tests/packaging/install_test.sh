#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `cmake --install` into a temporary prefix: everything lands where GNUInstallDirs puts it, and
# programs of someone else's build against the installed argument library, through find_package
# and through pkg-config (after the tree has been moved), and run: the greeter, a program with
# this version's names (no warning) and the same program with the names of 0.1 (deprecation
# warnings, the same behaviour); the package meets exactly the version requests it serves; with
# pkg-config's flags, compilers below C++17 stop at one clear error and C++20 stays C++20; the
# archive keeps its names to itself.
# Run as: install_test.sh <build dir> <work dir> <generator> <c++ compiler> <version>
#         <bindir> <libdir> <includedir> <mandir> <datadir> <docdir>; $CMAKE names cmake if not
#         on PATH.
set -u
build=$1 work=$2 generator=$3 cxx=$4 version=$5
bindir=$6 libdir=$7 includedir=$8 mandir=$9 datadir=${10} docdir=${11}
here=$(cd "$(dirname "$0")" && pwd)
cmake=${CMAKE:-cmake}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1; }

for f in "$bindir/varnix" "$bindir/ostrel"; do
    [ -x "$prefix/$f" ] || fail "$f is not an installed program"
done
for f in "$mandir/man1/varnix.1.gz" "$mandir/man1/ostrel.1.gz" \
    "$datadir/bash-completion/completions/varnix" "$datadir/bash-completion/completions/ostrel" \
    "$datadir/zsh/vendor-completions/_varnix" "$datadir/zsh/vendor-completions/_ostrel" \
    "$datadir/fish/vendor_completions.d/varnix.fish" \
    "$datadir/fish/vendor_completions.d/ostrel.fish" "$docdir/LICENSE" \
    "$includedir/ostrelargs/cmdline/cmd_arg.h" "$includedir/ostrelargs/cmdline/cmd_cxx17.h" \
    "$includedir/ostrelargs/cmdline/cmd_global_names.h" "$includedir/ostrelargs/cmdline/cmd_help.h" \
    "$includedir/ostrelargs/cmdline/cmd_lists.h" "$includedir/ostrelargs/cmdline/cmd_line.h" \
    "$libdir/libostrelargs.a" "$libdir/pkgconfig/ostrelargs.pc" \
    "$libdir/cmake/ostrelargs/ostrelargs-config.cmake" \
    "$libdir/cmake/ostrelargs/ostrelargs-config-version.cmake" \
    "$libdir/cmake/ostrelargs/ostrelargs-targets.cmake"; do
    [ -f "$prefix/$f" ] || fail "$f was not installed"
done
# The library's own helpers and list links stay out of the installed headers.
[ ! -e "$prefix/$includedir/ostrelargs/cmdline/cmd_internal.h" ] ||
    fail "the internal header cmd_internal.h was installed"
# The Debian forms of the licence and changelog belong to the packages alone.
for package in varnix-ostrel libostrelargs-dev; do
    [ ! -e "$prefix/$datadir/doc/$package" ] || fail "share/doc/$package is in a plain installation"
done
gzip -t "$prefix/$mandir/man1/varnix.1.gz" "$prefix/$mandir/man1/ostrel.1.gz" ||
    fail "the installed manual pages are not gzip files"

# run_greeter <program> <status> <stdout> <first stderr line> <args...>
run_greeter() {
    local program=$1 want_status=$2 want_out=$3 want_err=$4 status out err
    shift 4
    out=$("$program" "$@" 2>"$work/stderr")
    status=$?
    err=$(head -n 1 "$work/stderr")
    if [ "$status" != "$want_status" ] || [ "$out" != "$want_out" ] || [ "$err" != "$want_err" ]; then
        fail "$(basename "$program") $*: status $status, stdout [$out], stderr [$err];" \
            "expected $want_status, [$want_out], [$want_err]"
    fi
}

# The same cases for each build of the program: values in both token forms, a missing required
# argument (message, usage on the error stream, status 2), and the built-in help (status 1).
check_greeter() {
    local g=$1
    run_greeter "$g" 0 "HELLO Ada in Paris" "" -l -n Ada Paris
    run_greeter "$g" 0 "hello Bob in Rome" "" --name=Bob Rome
    run_greeter "$g" 2 "" "greeter: -n who required." Paris
    grep -q '^Usage: greeter \[-l\] -n who place$' "$work/stderr" || fail "no usage after the fault"
    run_greeter "$g" 1 "$(printf 'Usage: greeter [-l] -n who place\n\nOptions/Arguments:
        -l      greet loudly.
        -n who  whom to greet.
        place   where they are.')" "" -H
}

# check_names <program> <log of its build> <old names?>: the program with the type names of 0.1
# and the one with those of 0.2 behave alike (a parse that succeeds, one with its option as a
# keyword, one that fails and reaches the quit handler); the old one's build warned that each
# old name is deprecated, the new one's warned of nothing.
old_names=(CmdArgSeen CmdPendState CmdParseMark CmdLineOption CmdParseStatus CmdUsageLevel
    CmdTextLayout CmdQuitHandler)
check_names() {
    local program=$1 log=$2 old=$3 name out err
    for name in "${old_names[@]}"; do
        if [ "$old" = yes ]; then
            grep -q "$name.*deprecated" "$log" || fail "$(basename "$program"): no deprecation warning for $name"
        fi
    done
    if [ "$old" = no ] && grep -q 'warning' "$log"; then
        cat "$log"
        fail "$(basename "$program"): the new names gave warnings"
    fi
    while IFS='|' read -r args want_out want_err; do
        # shellcheck disable=SC2086  # the arguments are meant to split into words
        out=$("$program" $args 2>"$work/names.err")
        err=$(head -n 1 "$work/names.err" | sed "s/$(basename "$program")/PROGRAM/")
        if [ "$out" != "$want_out" ] || [ "$err" != "$want_err" ]; then
            fail "$(basename "$program") $args: [$out] [$err]; expected [$want_out] [$want_err]"
        fi
    done <<'EOF_CASES'
-l -n Ada|Ada: status 0, loud by char, options seen, nothing pending, synopsis [-l], quit -1|Usage: PROGRAM [-l] -n who
--name=Bob|Bob: status 0, loud not by char, options not seen, nothing pending, synopsis [--loud], quit -1|Usage: PROGRAM [--loud] --name who
|nobody: status 1 (absent), loud not by char, options not seen, nothing pending, synopsis [-l], quit 2|Usage: PROGRAM [-l] -n who
EOF_CASES
}

# 1. find_package: a consumer asking for this minor version builds the greeter and the program
# with the new names; one asking for 0.1 builds the program with the old names.
consumer=$work/consumer
"$cmake" -S "$here/consumer" -B "$consumer" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer.log" 2>&1 &&
    "$cmake" --build "$consumer" >"$work/consumer-build.log" 2>&1 ||
    { cat "$work/consumer.log" "$work/consumer-build.log"; fail "the find_package consumer did not build"; }
found=$(sed -n 's/^ostrelargs_DIR:PATH=//p' "$consumer/CMakeCache.txt" 2>/dev/null)
[ "$found" = "$prefix/$libdir/cmake/ostrelargs" ] ||
    fail "find_package found the package at [$found], not in the temporary prefix"
[ -x "$consumer/greeter" ] && check_greeter "$consumer/greeter"
[ -x "$consumer/names_0_2" ] && check_names "$consumer/names_0_2" "$work/consumer-build.log" no

old_consumer=$work/old-consumer
"$cmake" -S "$here/consumer/old_names" -B "$old_consumer" -G "$generator" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/old-consumer.log" 2>&1 &&
    "$cmake" --build "$old_consumer" >"$work/old-consumer-build.log" 2>&1 ||
    { cat "$work/old-consumer.log" "$work/old-consumer-build.log"; fail "the 0.1 consumer did not build"; }
[ -x "$old_consumer/names_0_1" ] &&
    check_names "$old_consumer/names_0_1" "$work/old-consumer-build.log" yes

# The version requests met: this minor version up to this version, and 0.1, whose names live on
# as aliases; never a newer version, another minor or major version, nor a range that leaves
# this version out.
IFS=. read -r major minor patch <<<"$version"
own=$major.$minor
requests=("0.1:found" "0.1.0:found" "$own:found" "$version:found"
    "$own.$((patch + 1)):not found" "$major.$((minor + 1)):not found"
    "$((major + 1)).0:not found" "0.0:not found" "0.1...$major.$((minor + 1)):found"
    "0.1...<$own:not found" "$own...<$major.$((minor + 1)):found"
    "$major.$((minor + 1))...$((major + 1)).0:not found")
request_list=$(printf '%s;' "${requests[@]%%:*}")
"$cmake" -S "$here/consumer/versions" -B "$work/versions" -G "$generator" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" "-DREQUESTS=${request_list%;}" \
    >"$work/versions.log" 2>&1 || { cat "$work/versions.log"; fail "the version requests did not run"; }
for entry in "${requests[@]}"; do
    request=${entry%%:*} want=${entry#*:}
    grep -qxF -- "-- request $request: $want" "$work/versions.log" ||
        fail "find_package(ostrelargs $request) against $version: expected $want," \
            "got [$(grep -F -- "-- request $request:" "$work/versions.log")]"
done

# 2. pkg-config, from a moved tree: the .pc file finds its prefix from where it lies.
moved=$work/moved
mv "$prefix" "$moved"
export PKG_CONFIG_LIBDIR=$moved/$libdir/pkgconfig
[ "$(pkg-config --modversion ostrelargs)" = "$version" ] ||
    fail "pkg-config --modversion ostrelargs is not $version"
# shellcheck disable=SC2046  # the flags are meant to split into words
if "$cxx" -std=c++17 -o "$work/greeter" "$here/consumer/greeter.cpp" \
    $(pkg-config --cflags --libs ostrelargs) >"$work/pkg-config.log" 2>&1; then
    check_greeter "$work/greeter"
else
    cat "$work/pkg-config.log"
    fail "the pkg-config build failed"
fi
# shellcheck disable=SC2046
if "$cxx" -std=c++17 -Wall -Wextra -Werror -o "$work/names_0_2" "$here/consumer/names_0_2.cpp" \
    $(pkg-config --cflags --libs ostrelargs) >"$work/names_0_2.log" 2>&1; then
    check_names "$work/names_0_2" "$work/names_0_2.log" no
else
    cat "$work/names_0_2.log"
    fail "the program with the new names did not build through pkg-config"
fi
# shellcheck disable=SC2046
if "$cxx" -std=c++17 -Wall -Wextra -o "$work/names_0_1" "$here/consumer/names_0_1.cpp" \
    $(pkg-config --cflags --libs ostrelargs) >"$work/names_0_1.log" 2>&1; then
    check_names "$work/names_0_1" "$work/names_0_1.log" yes
else
    cat "$work/names_0_1.log"
    fail "the program with the names of 0.1 did not build through pkg-config"
fi

# 3. The archive defines no name outside the library's own namespaces (ostrelargs, and
# varnix_ostrel for the platform helpers inside it), so a program with functions of the same
# names as those helpers links, and calls its own.
archive=$moved/$libdir/libostrelargs.a
foreign=$(nm -C --defined-only -g "$archive" | awk 'NF >= 3 && $2 ~ /^[TDBRGSC]$/ {
    $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
    grep -vE '^((vtable|typeinfo|typeinfo name|guard variable) for )?(ostrelargs|varnix_ostrel)::')
[ -z "$foreign" ] || fail "the archive defines names outside its namespaces: $foreign"
# shellcheck disable=SC2046
if "$cxx" -std=c++17 -o "$work/own_names" "$here/consumer/own_names.cpp" \
    $(pkg-config --cflags --libs ostrelargs) >"$work/own_names.log" 2>&1; then
    out=$("$work/own_names" -n Ada 2>&1)
    [ "$out" = "Ada: own functions" ] || fail "own_names -n Ada printed [$out]"
else
    cat "$work/own_names.log"
    fail "a program with its own secure_wipe, stdin_is_terminal and close_file did not link"
fi

# 4. The headers need C++17, and the .pc file asks for no language level, so that it never lowers
# a newer one: a consumer compiled for C++17 or later builds, and one compiled for an older level
# (plain clang++ is C++14 on Debian) stops at one error that says so.
# shellcheck disable=SC2046
pc_flags=$(pkg-config --cflags --libs ostrelargs)
std_cases=("$cxx -std=c++14" "$cxx -std=c++20" "clang++ -std=c++17" "clang++")
for compile in "${std_cases[@]}"; do
    log=$work/std.log
    # shellcheck disable=SC2086  # the command and the flags are meant to split into words
    mkdir -p "$work/std" && $compile -o "$work/std/greeter" "$here/consumer/greeter.cpp" $pc_flags >"$log" 2>&1
    status=$?
    # shellcheck disable=SC2086
    level=$($compile -dM -E -x c++ /dev/null | sed -n 's/^#define __cplusplus \([0-9]*\)L$/\1/p')
    if ((level >= 201703)); then
        if [ $status -ne 0 ]; then
            cat "$log"
            fail "$compile: the consumer did not build"
        else
            check_greeter "$work/std/greeter"
        fi
    elif [ $status -eq 0 ]; then
        fail "$compile (C++ level $level) built the consumer; the headers need C++17"
    elif [ "$(grep -c 'error:' "$log")" != 1 ] || ! grep -q 'needs C++17' "$log"; then
        cat "$log"
        fail "$compile (C++ level $level): not one error saying that C++17 is needed"
    fi
done
# A C++20 consumer keeps its level with the library's flags.
echo '#include "cmdline/cmd_line.h"
static_assert(__cplusplus >= 202002L, "downgraded");' >"$work/cxx20.cpp"
# shellcheck disable=SC2086
"$cxx" -std=c++20 -fsyntax-only "$work/cxx20.cpp" $(pkg-config --cflags ostrelargs) \
    >"$work/cxx20.log" 2>&1 || { cat "$work/cxx20.log"; fail "the .pc flags lower C++20"; }

if ((failures > 0)); then
    echo "$failures install check(s) failed"
    exit 1
fi
echo "installed tree, find_package and pkg-config builds all work"
