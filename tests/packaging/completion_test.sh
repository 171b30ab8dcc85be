#!/usr/bin/env bash
# The bash completion: what each tool is offered at the cursor, one row per command line.
# Run as: completion_test.sh <completion file>
set -u
completion_file=$(realpath "$1")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch notes.txt notes.vx ./-e
mkdir drafts

# shellcheck source=/dev/null
source "$completion_file" || exit 1

failures=0

# check "<command line, the cursor at its end>" "<expected words, sorted, space-separated>"
# A trailing blank in the command line means an empty word at the cursor.
check() {
    local line=$1 expected=$2 got
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$(complete -p "${COMP_WORDS[0]}" | sed -E 's/.*-F ([^ ]+).*/\1/')"
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ')
    got=${got% }
    if [[ $got != "$expected" ]]; then
        echo "FAIL: '$line' offers [$got], expected [$expected]"
        failures=$((failures + 1))
    fi
}

files='-e drafts notes.txt notes.vx'
options='-- --Help --encrypt --key -? -H -e -k'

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
check 'ostrel --' '-- --Help --encrypt --key'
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
# After the file name, or after --, every word is a file name again.
check 'ostrel -k secret notes.txt -' '-e'
check 'ostrel -k secret -- -' '-e'
check 'ostrel --encrypt -k secret notes.txt ' "$files"

if ((failures > 0)); then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "all completion cases pass"
