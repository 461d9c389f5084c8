#!/usr/bin/env bash
# completion_test.sh -- the bash completion, sourced into a real bash, asked as readline asks:
# the words of the line so far, the one being completed last.
#   completion_test.sh <the completion file>
set -uo pipefail
completion=$1
failures=0

# shellcheck source=/dev/null
source "$completion" || exit 1
registered=$(complete -p kronfix)
if [[ $registered != "complete -F _kronfix kronfix" ]]; then
    echo "FAIL: complete -p kronfix shows: $registered"
    failures=$((failures + 1))
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
mkdir sub sub2
touch run1.undo "with space.undo" sub/inner

# expect "<expected replies, sorted, one space apart>" <words of the line...>
expect() {
    local want=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _kronfix
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' ')
    if [[ $got != "$want" ]]; then
        echo "FAIL: completing [$*] gave [$got], expected [$want]"
        failures=$((failures + 1))
    fi
}

expect "--undo --undo-file" kronfix --und
expect "--directory --dry-run --help --undo --undo-file --version -C -h -n" kronfix ""
expect "--version" kronfix -n --v
expect "--help" kronfix --h
# Files (and the directories on the way to them) after the undo options.
expect "run1.undo sub sub2 with space.undo" kronfix --undo ""
expect "run1.undo" kronfix --undo-file r
expect "sub/inner" kronfix --undo sub/
expect "with space.undo" kronfix --undo w
expect "run1.undo" kronfix --undo = r
expect "run1.undo sub sub2 with space.undo" kronfix --undo-file =
expect "--undo=run1.undo" kronfix --undo=r
# Only directories after -C and --directory.
expect "sub sub2" kronfix -C ""
expect "sub sub2" kronfix --directory s
expect "sub sub2" kronfix --directory = s
expect "--directory=sub --directory=sub2" kronfix --directory=s
expect "" kronfix -C r
# Once the argument is given, the options again.
expect "--undo --undo-file" kronfix -C sub --und

if ((failures > 0)); then
    echo "$failures completion check(s) failed"
    exit 1
fi
echo "completion: all checks passed"
