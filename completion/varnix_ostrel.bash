# SPDX-License-Identifier: MIT
# Bash completion for varnix and ostrel. Installed once under each tool's name, so the on-demand
# loader of bash-completion finds it for either; sourcing it by hand works too. Keys are never
# completed.

# File names matching $1; directories too, so that the user can walk into them.
_varnix_ostrel_files() {
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$1")
}

# varnix in_filename out_filename [d/e] key_in_hex
_varnix() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    case $COMP_CWORD in
        1 | 2) _varnix_ostrel_files "$cur" ;;
        3) mapfile -t COMPREPLY < <(compgen -W 'e d' -- "$cur") ;;
    esac
}

# True when $1, the text after "--" up to any '=' or ':', abbreviates the keyword "key" the way
# the parser matches it: any case, at least one letter, and no other keyword starts alike.
_ostrel_names_key() {
    local word=${1,,}
    [[ -n $word && key == "$word"* ]]
}

# ostrel [-e] -k String input-file. The words before the cursor are read as the parser reads
# them: a -k (or --key) without a joined value takes the next word whatever it is, and the first
# plain word, or "--", ends the options; the next word is then the file name, the only one, and
# nothing is offered after it.
_ostrel() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local wants_key=0 options_ended=0 have_file=0 i word before_k
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((wants_key)); then
            wants_key=0
        elif ((options_ended)); then
            have_file=1
        elif [[ $word == -- ]]; then
            options_ended=1
        elif [[ $word == --* ]]; then
            word=${word#--}
            [[ $word == *[=:]* ]] || ! _ostrel_names_key "$word" || wants_key=1
        elif [[ $word == -?* ]]; then
            word=${word#-}
            # A cluster such as -ek: the key takes the rest of the word, or the next one when
            # nothing follows. A first letter that names no option is retried as a keyword.
            before_k=${word%%k*}
            if [[ ${before_k}k == "$word" && $before_k != *[!e+10^~!-]* ]]; then
                wants_key=1
            elif [[ ${word:0:1} != [ek?H] ]] && _ostrel_names_key "$word"; then
                wants_key=1
            fi
        else
            options_ended=1
            have_file=1
        fi
    done

    if ((wants_key || have_file)); then
        return 0
    fi
    if ((!options_ended)); then
        case $cur in
            --*[=:]*) return 0 ;;
            -*)
                # Read as lines, never expanded: "-?" would match file names of two characters.
                local words='-e -k -H -? --encrypt --key --Help --'
                mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
                return 0
                ;;
        esac
    fi
    _varnix_ostrel_files "$cur"
}

complete -F _varnix varnix
complete -F _ostrel ostrel
