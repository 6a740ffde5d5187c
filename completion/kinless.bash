# bash completion for kinless                              -*- shell-script -*-
#
# GNU-style options anywhere; operands are trees, and after --in places
# (trees, or catalogue files written by kinscan).

_kinless() {
    local cur=${COMP_WORDS[COMP_CWORD]} i places=
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -- ]] && { _kinless_names "$cur" "$places"; return 0; }
        [[ ${COMP_WORDS[i]} == --in ]] && places=1
    done
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-0 -s -u --null --summarize --unverified --in --help --version' -- "$cur"))
        return 0
    fi
    _kinless_names "$cur" "$places"
    return 0
}

# Directories for trees; after --in, files too (catalogues).
_kinless_names() {
    local IFS=$'\n'
    if [[ -n $2 ]]; then
        COMPREPLY=($(compgen -f -- "$1"))
    else
        COMPREPLY=($(compgen -d -- "$1"))
    fi
    compopt -o filenames 2>/dev/null
}

complete -F _kinless kinless
