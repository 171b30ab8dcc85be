#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shell completion: what each tool is offered at the cursor, one row per command line, the same
# rows for each shell. Directories are compared without the "/" that zsh and fish append.
# Run as: completion_test.sh bash|zsh|fish <completion folder> [<ostrel program, absolute path>]
# With the program, the options offered after "-" are the ones that ostrel itself lists, so an
# option added to the tool and not to the completion files fails here.
set -u
shell=$1
completion_dir=$(realpath "$2")
ostrel_program=("${@:3}")
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/files"
cd "$work/files" || exit 1
touch notes.txt notes.vx ./-e
mkdir drafts

lines=()
expected=()
# check "<command line, the cursor at its end>" "<expected words, sorted, space-separated>"
# A trailing blank in the command line means an empty word at the cursor.
check() {
    lines+=("$1")
    expected+=("$2")
}

files='-e drafts notes.txt notes.vx'
options='-- --Help --encrypt --key -? -H -e -k'
long_options='-- --Help --encrypt --key'

# The options of ostrel's own argument list, as its usage synopsis names them in both spellings
# (-H: option characters; --Help: keywords), less those the parser refuses (a note such as -v,
# which only carries text into the listing); then the argument library's built-in help spellings
# and "--", which the synopsis never shows.
if ((${#ostrel_program[@]} > 0)); then
    listed=()
    for form in -H --Help; do
        synopsis=$(env -u PROMPT_USER -u USAGE_LEVEL "${ostrel_program[@]}" "$form" </dev/null |
            sed -n 's/^Usage: ostrel //p')
        [[ -n $synopsis ]] || { echo "FAIL: ostrel $form shows no synopsis"; exit 1; }
        read -r -a words <<<"$synopsis"
        for word in "${words[@]}"; do
            word=${word#[}
            word=${word%]}
            [[ $word == -* ]] || continue
            refused=$(env -u PROMPT_USER USAGE_LEVEL=0 "${ostrel_program[@]}" "$word" </dev/null 2>&1 |
                grep -c 'unknown option')
            ((refused == 0)) && listed+=("$word")
        done
    done
    ((${#listed[@]} > 0)) || { echo "FAIL: no option of ostrel found"; exit 1; }
    options=$(printf '%s\n' "${listed[@]}" -H '-?' --Help -- | LC_ALL=C sort -u | tr '\n' ' ')
    options=${options% }
    long_options=$(tr ' ' '\n' <<<"$options" | grep -e '^--' | LC_ALL=C sort | tr '\n' ' ')
    long_options=${long_options% }
fi

# varnix: two file names, a mode letter, then the key, which is never completed.
check 'varnix ' "$files"
check 'varnix no' 'notes.txt notes.vx'
check 'varnix notes.txt no' 'notes.txt notes.vx'
check 'varnix notes.txt notes.vx ' 'd e'
check 'varnix notes.txt notes.vx e' 'e'
check 'varnix notes.txt notes.vx e ' ''
check 'varnix notes.txt notes.vx d 00' ''

# ostrel: options until the first file name; a key is never completed.
check 'ostrel -' "$options"
check 'ostrel --' "$long_options"
check 'ostrel --e' '--encrypt'
check 'ostrel no' 'notes.txt notes.vx'
check 'ostrel ' "$files"
check 'ostrel -k ' ''
check 'ostrel -k sec' ''
check 'ostrel -ek ' ''
check 'ostrel -e+k ' ''
check 'ostrel --key ' ''
check 'ostrel --k ' ''
check 'ostrel --KEY ' ''
check 'ostrel -K ' ''
check 'ostrel --key=' ''
check 'ostrel --key=abc' ''
# A key given in the same word, or already taken, leaves the file to complete.
check 'ostrel -ksecret ' "$files"
check 'ostrel -kk ' "$files"
check 'ostrel --key=secret no' 'notes.txt notes.vx'
check 'ostrel -k secret -e no' 'notes.txt notes.vx'
# The key takes the next word whatever it looks like, so -e here is the key, not an option.
check 'ostrel -k -e ' "$files"
check 'ostrel -k -e -' "$options"
# After --, the next word is the file name whatever it looks like; after the file name, the only
# one, nothing is offered.
check 'ostrel -k secret -- -' '-e'
check 'ostrel -k secret -- ' "$files"
check 'ostrel -k secret -- -e ' ''
check 'ostrel -k secret notes.txt -' ''
check 'ostrel --encrypt -k secret notes.txt ' ''
check 'ostrel -e notes.txt no' ''



# offered_by_bash <line>: bash's words for one line, from the completion function the file
# registers for the command.
offered_by_bash() {
    local line=$1
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$(complete -p "${COMP_WORDS[0]}" | sed -E 's/.*-F ([^ ]+).*/\1/')"
    printf '%s\n' "${COMPREPLY[@]}"
}

# Each prints one line of words per command line, in the order given.
case $shell in
bash)
    # shellcheck source=/dev/null
    source "$completion_dir/varnix_ostrel.bash" || exit 1
    for line in "${lines[@]}"; do
        offered_by_bash "$line" | tr '\n' ' '
        echo
    done >"$work/offered"
    ;;
zsh)
    zsh "$here/zsh_complete.zsh" "$completion_dir" "${lines[@]}" >"$work/offered" || exit 1
    ;;
fish)
    # fish loads a completion by the command's name, and only for a command that exists, from
    # the vendor_completions.d folder of each data directory: the layout of an installation.
    mkdir -p "$work/share/fish/vendor_completions.d" "$work/bin" "$work/home"
    cp "$completion_dir/varnix.fish" "$completion_dir/ostrel.fish" \
        "$work/share/fish/vendor_completions.d/" || exit 1
    for tool in varnix ostrel; do
        printf '#!/bin/sh\nexit 0\n' >"$work/bin/$tool"
        chmod +x "$work/bin/$tool"
    done
    HOME=$work/home XDG_CONFIG_HOME=$work/home XDG_DATA_HOME=$work/home \
        XDG_DATA_DIRS=$work/share PATH=$work/bin:$PATH \
        fish -c 'for line in $argv; set -l words (complete -C "$line" | cut -f 1); printf "%s\\n" "$words"; end' \
        "${lines[@]}" >"$work/offered" 2>"$work/fish.log" ||
        { cat "$work/fish.log"; exit 1; }
    ;;
*)
    echo "completion_test: no such shell: $shell"
    exit 2
    ;;
esac

mapfile -t offered <"$work/offered"
if [ ${#offered[@]} -ne ${#lines[@]} ]; then
    echo "FAIL: $shell answered ${#offered[@]} of ${#lines[@]} command lines"
    exit 1
fi
failures=0
for i in "${!lines[@]}"; do
    got=$(tr ' ' '\n' <<<"${offered[i]}" | sed -e '/^$/d' -e 's:/$::' | LC_ALL=C sort | tr '\n' ' ')
    got=${got% }
    if [[ $got != "${expected[i]}" ]]; then
        echo "FAIL: $shell: '${lines[i]}' offers [$got], expected [${expected[i]}]"
        failures=$((failures + 1))
    fi
done
if ((failures > 0)); then
    echo "$failures $shell completion case(s) failed"
    exit 1
fi
echo "all ${#lines[@]} $shell completion cases pass"
