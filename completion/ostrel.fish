# SPDX-License-Identifier: MIT
# fish completion for ostrel: options until the file name, then that one name and nothing after
# it; a key is never completed. Loaded by command name from fish's vendor_completions.d.

# What the word at the cursor is, read from the words before it as the parser reads them:
# "key" (the value of -k or --key), "option" (a file name or an option), "file" (options have
# ended at "--") or "done" (after the file name, the only one). A -k (or a keyword that abbreviates "key", in any
# case) without a joined value takes the next word whatever it is.
function __ostrel_word_at_cursor
    set -l wants_key 0
    set -l options_ended 0
    set -l have_file 0
    for word in (commandline -opc)[2..-1]
        if test $wants_key = 1
            set wants_key 0
        else if test $options_ended = 1
            set have_file 1
        else if test "$word" = --
            set options_ended 1
        else if string match -q -- '--*' $word
            set -l name (string sub -s 3 -- $word)
            if not string match -q -- '*[=:]*' $name; and __ostrel_names_key $name
                set wants_key 1
            end
        else if string match -q -- '-?*' $word
            set -l cluster (string sub -s 2 -- $word)
            # A cluster such as -ek: the key takes the rest of the word, or the next one when
            # nothing follows. A first letter that names no option is retried as a keyword.
            if string match -qr -- '^[-e+10^~!]*k$' $cluster
                set wants_key 1
            else if not string match -qr -- '^[ek?H]' $cluster; and __ostrel_names_key $cluster
                set wants_key 1
            end
        else
            set options_ended 1
            set have_file 1
        end
    end
    if test $wants_key = 1
        echo key
    else if test $have_file = 1
        echo done
    else if test $options_ended = 1
        echo file
    else
        echo option
    end
end

# True when $argv[1] abbreviates the keyword "key" as the parser matches it: any case, at least
# one letter.
function __ostrel_names_key
    set -l word (string lower -- $argv[1])
    test -n "$word"; and string match -q -- "$word*" key
end

# Options are offered for a word that starts with "-" while options last, unless it is a keyword
# with a joined value (--key=..., which is the key); file names for any other word but a key.
function __ostrel_offers_options
    test (__ostrel_word_at_cursor) = option
    and string match -q -- '-*' (commandline -ct)
    and not string match -q -- '--*[=:]*' (commandline -ct)
end

function __ostrel_offers_files
    switch (__ostrel_word_at_cursor)
        case file
            return 0
        case option
            not string match -q -- '-*' (commandline -ct)
        case '*'
            return 1
    end
end

complete -c ostrel -f
complete -c ostrel -n __ostrel_offers_options -s e -l encrypt -d 'Encrypt (without it, decrypt)'
complete -c ostrel -n __ostrel_offers_options -s k -l key -x -d 'The key text (never completed)'
complete -c ostrel -n __ostrel_offers_options -s H -l Help -d 'Show the usage text'
complete -c ostrel -n __ostrel_offers_options -s '?' -d 'Show the usage text'
complete -c ostrel -n __ostrel_offers_options --arguments=-- -d 'End of options'
complete -c ostrel -n __ostrel_offers_files -F
