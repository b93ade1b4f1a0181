#!/usr/bin/env bash
# The manual page and the bash completion against the command itself: every option that
# --help names is in the manual page, which groff renders without a warning; the completion
# offers each command exactly the options its parser takes.
#
#     docs_test.sh BMPDPI_CLI MANUAL_PAGE COMPLETION
set -uo pipefail
cli=$1
manual=$2
completion=$3
faults=0
fault() {
    echo "$*"
    faults=$((faults + 1))
}

# The options of the help's option lists ("  -o, --output FILE  ..."), not the ones its prose
# mentions.
options=$("$cli" --help | grep -oE -- '^ +(-[a-zA-Z], )?--[a-z][a-z-]*' | grep -oE -- '--[a-z-]+' |
    sort -u)
[ -n "$options" ] || fault "--help names no options"
for option in $options; do
    grep -qF -- "${option//-/\\-}" "$manual" || fault "the manual page does not name $option"
done
warnings=$(groff -man -ww -z "$manual" 2>&1)
[ -z "$warnings" ] || fault "groff warns about the manual page: $warnings"

# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
# shellcheck disable=SC1090
source "$completion"
offered() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _bmpdpi_cli
    printf '%s\n' "${COMPREPLY[@]}"
}
# Whether the command's parser takes the option for this command (it may then still want a
# value or a file).
takes() {
    case "$2" in --help | -h | --version) return 0 ;; esac
    local said
    said=$("$cli" "$1" "$2" 1 file 2>&1)
    ! grep -qE 'Unknown option|belongs to|ambiguous' <<<"$said"
}

[ "$(offered bmpdpi-cli '' | sort | tr '\n' ' ')" = "check info set " ] ||
    fault "the commands offered are not check, info and set"
for command in info set check; do
    list=$(offered bmpdpi-cli "$command" --)
    for option in $list; do
        takes "$command" "$option" || fault "$command is offered $option, which it does not take"
    done
    for option in $options; do
        case "$option" in --help | --version) continue ;; esac
        if takes "$command" "$option" && ! grep -qxF -- "$option" <<<"$list"; then
            fault "$command takes $option, which the completion does not offer"
        fi
    done
done
[ "$(offered bmpdpi-cli set --print-width 10 | tr '\n' ' ')" = "10cm 10mm 10in " ] ||
    fault "--print-width is not offered its units"

[ "$faults" -eq 0 ]
