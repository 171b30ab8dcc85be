# SPDX-License-Identifier: MIT
# fish completion for varnix: two file names, the mode letter, then the key, which is never
# completed. Loaded by command name from fish's vendor_completions.d.

# The number of words before the one at the cursor, the command's own name included.
function __varnix_words_before
    count (commandline -opc)
end

complete -c varnix -f
complete -c varnix -n 'test (__varnix_words_before) -le 2' -F
complete -c varnix -n 'test (__varnix_words_before) -eq 3' -a 'e\tencrypt d\tdecrypt'
