#!/usr/bin/env zsh
# SPDX-License-Identifier: MIT
# Prints what zsh's completion offers at the end of each command line given, one output line per
# command line: the words sorted and space-separated. zsh completes only inside its line editor,
# so an interactive zsh runs on a pseudo-terminal (zpty) with the completion folder first in
# $fpath, and a wrapped compadd records every word that a completion function adds.
# Run as: zsh_complete.zsh <completion folder> <command line>...
emulate -L zsh
zmodload zsh/zpty || exit 1
completion_dir=${1:A}
shift

work=$(mktemp -d) || exit 1
trap 'zpty -d editor 2>/dev/null; rm -rf $work' EXIT
record=$work/matches

cat >$work/setup.zsh <<SETUP
PS1='' RPS1='' PS2=''
fpath=(${(q)completion_dir} \$fpath)
autoload -Uz compinit && compinit -u -D
zstyle ':completion:*' list-prompt ''
zstyle ':completion:*' menu no
unsetopt beep
# A call that only collects words (-O, -A, -D) adds nothing, so it is passed on unrecorded.
compadd() {
  if (( \${@[(I)-[OAD]*]} )); then
    builtin compadd "\$@"
    return
  fi
  local -a added
  builtin compadd -O added "\$@"
  print -rl -- \$added >>${(q)record}
  builtin compadd "\$@"
}
record-completion() {
  : >|${(q)record}
  zle complete-word
  print -r -- '-- end --' >>${(q)record}
  BUFFER=''
}
zle -N record-completion
bindkey '^T' record-completion
SETUP

zpty editor zsh -f -i || exit 1
zpty -w editor "source ${(q)work}/setup.zsh"

# Whatever the editor prints is read and dropped, so its terminal never fills up.
drain() {
  local chunk
  while zpty -rt editor chunk 2>/dev/null; do :; done
}

local line tries got
for line in "$@"; do
  rm -f $record
  zpty -n -w editor "$line"$'\x14'
  for (( tries = 0; tries < 200; tries++ )); do
    drain
    [[ -f $record && $(tail -n 1 $record 2>/dev/null) == '-- end --' ]] && break
    sleep 0.05
  done
  if (( tries == 200 )); then
    print -r -- "zsh_complete: no completion came back for [$line]" >&2
    exit 1
  fi
  got=(${(f)"$(sed '$d' $record)"})
  got=(${(u)${(o)got%/}})
  print -r -- "${(j: :)got}"
done
