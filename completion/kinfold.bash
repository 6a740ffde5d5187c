# bash completion for kinfold                              -*- shell-script -*-
#
# GNU-style options anywhere; operands are trees; --keep-in and --only-in
# take a directory, --plan a file.

_kinfold() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev= i
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    local IFS=$'\n'
    case $prev in
        --plan) COMPREPLY=($(compgen -f -- "$cur")); compopt -o filenames 2>/dev/null; return 0 ;;
        --keep-in | --only-in) COMPREPLY=($(compgen -d -- "$cur")); compopt -o filenames 2>/dev/null; return 0 ;;
    esac
    for ((i = 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -- ]] && { COMPREPLY=($(compgen -d -- "$cur")); compopt -o filenames 2>/dev/null; return 0; }
    done
    if [[ $cur == -* ]]; then
        IFS=$' \t\n'
        COMPREPLY=($(compgen -W '-0 --null --clone --link --remove --apply --plan --keep-in --only-in --help --version' -- "$cur"))
        return 0
    fi
    COMPREPLY=($(compgen -d -- "$cur"))
    compopt -o filenames 2>/dev/null
    return 0
}

complete -F _kinfold kinfold
