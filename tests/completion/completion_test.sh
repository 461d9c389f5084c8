#!/usr/bin/env bash
# completion_test.sh -- the bash completion, sourced into a real bash, asked as readline asks:
# the words of the line so far, the one being completed last.
#   completion_test.sh <the completion file>
set -uo pipefail
completion=$(realpath -- "$1")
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

# The same through readline itself: keys typed into an interactive bash on a tmux terminal.
if ! command -v tmux >/dev/null 2>&1; then
    echo "SKIP: no tmux, so no check of the completion through readline"
    ((failures == 0)) && exit 77
fi
if command -v tmux >/dev/null 2>&1; then
    tmux_dir=$(mktemp -d "${TMUX_TMPDIR:-/tmp}/kronfix-completion-tmux.XXXXXX")
    trap 'tmux -S "$tmux_dir/socket" kill-server 2>/dev/null; rm -rf "$dir" "$tmux_dir"' EXIT
    terminal() { tmux -S "$tmux_dir/socket" "$@"; }
    printf 'set -g status off\n' >"$tmux_dir/conf"
    terminal -f "$tmux_dir/conf" new-session -d -x 100 -y 30 \
        "env -i PATH=/usr/bin:/bin HOME=$dir TERM=xterm bash --norc --noprofile -i"
    # Waits for a screen line matching the pattern; no deadline short enough to time the machine.
    screen_shows() {
        local tries
        for ((tries = 0; tries < 600; tries++)); do
            terminal capture-pane -p | grep -Eq -- "$1" && return 0
            sleep 0.1
        done
        echo "FAIL: through readline: no screen line matching [$1]; the screen:"
        terminal capture-pane -p | grep -v '^$'
        failures=$((failures + 1))
        return 1
    }
    # After a Tab that inserted the common part, readline lists the choices at the second Tab
    # after it. $((1)) is only expanded in the output, so the line typed never matches what it waits for.
    terminal send-keys -l "cd '$dir' && source '$completion' && PS1='> ' && echo ready-\$((1))"
    terminal send-keys Enter
    if screen_shows '^ready-1$'; then
        terminal send-keys -l 'kronfix --und'
        terminal send-keys Tab
        screen_shows '^> kronfix --undo$' && terminal send-keys Tab Tab &&
            screen_shows '^--undo +--undo-file *$'
        terminal send-keys C-u
        terminal send-keys -l 'kronfix -C s'
        terminal send-keys Tab
        screen_shows '^> kronfix -C sub$' && terminal send-keys Tab Tab &&
            screen_shows '^sub/ +sub2/ *$'
        terminal send-keys C-u
        terminal send-keys -l 'kronfix --undo w'
        terminal send-keys Tab
        screen_shows '^> kronfix --undo with\\ space\.undo ?$'
    fi
fi

if ((failures > 0)); then
    echo "$failures completion check(s) failed"
    exit 1
fi
echo "completion: all checks passed"
