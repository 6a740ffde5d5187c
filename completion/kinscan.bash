# bash completion for kinscan                              -*- shell-script -*-
#
# Options come first, each an argument of its own with its value glued to
# the letter: -b and -B take a database file name (-bphotos.db), -S the
# sort letters (-Stdla).  The first argument that does not begin with '-'
# starts the operands, directories, and every argument after it is one.

_kinscan() {
    local cur=${COMP_WORDS[COMP_CWORD]} i
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} != -* ]]; then
            _kinscan_directories "$cur"
            return 0
        fi
    done
    case $cur in
        -b* | -B*)
            # A file name after the letter; directories lead on to it.
            local letter=${cur:0:2} name IFS=$'\n'
            for name in $(compgen -f -- "${cur:2}"); do
                [[ -d $name ]] && name+=/
                COMPREPLY+=("$letter$name")
            done
            compopt -o nospace 2>/dev/null
            ;;
        -S*)
            # Each sort letter not given yet; none after an 'a', which
            # ends the letters that count.
            local letter
            if [[ $cur != -S*a* ]]; then
                for letter in t d l a; do
                    [[ ${cur:2} == *$letter* ]] || COMPREPLY+=("$cur$letter")
                done
            fi
            ((${#COMPREPLY[@]})) || COMPREPLY=("$cur")
            compopt -o nospace 2>/dev/null
            ;;
        -*)
            COMPREPLY=($(compgen -W '-b -B -l -v -S' -- "$cur"))
            [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == -[bBS] ]] && compopt -o nospace 2>/dev/null
            ;;
        *)
            _kinscan_directories "$cur"
            ;;
    esac
    return 0
}

_kinscan_directories() {
    local IFS=$'\n'
    COMPREPLY=($(compgen -d -- "$1"))
    compopt -o filenames 2>/dev/null
}

complete -F _kinscan kinscan
