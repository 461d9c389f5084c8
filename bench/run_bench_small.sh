#!/usr/bin/env bash
# run_bench_small.sh -- the small-directory row: what one small directory costs. Runs, in
# DIRS directories that each hold a WP.SYS of 10 records (one repaired), an empty process
# (/bin/true), the bare loop, the portable (static) kronfix and the shared one, and each
# kronfix's --version, every kind in its own DIRS directories, alternating run by run
# (bench/bench_dirs.cpp), and prints the medians of the rounds per directory, net of the empty
# process, as ratios to the bare loop.
#
# Usage: run_bench_small.sh SHARED PORTABLE BASELINE_LOOP BENCH_WP BENCH_DIRS DATA_DIR
# (scripts/bench-small passes these). BENCH_DIRS_COUNT (directories, default 1000) and
# BENCH_ROUNDS (timed rounds, default 9) override the defaults. Each timed round's medians
# are listed in DATA_DIR/rounds.txt, every run in DATA_DIR/runs-<kind>.txt.
set -euo pipefail

[[ $# -eq 6 ]] || {
    echo "usage: run_bench_small.sh SHARED PORTABLE BASELINE_LOOP BENCH_WP BENCH_DIRS DATA_DIR" >&2
    exit 2
}
mkdir -p "$6"
shared=$(realpath "$1") portable=$(realpath "$2") baseline=$(realpath "$3")
wp_tool=$(realpath "$4") dirs_tool=$(realpath "$5") data=$(realpath "$6")
count=${BENCH_DIRS_COUNT:-1000}
rounds=${BENCH_ROUNDS:-9}
records=10 every=10 # record 10 is the one repaired
empty=$(realpath /bin/true)
kinds=(empty baseline portable shared portable_version shared_version)
declare -A command_of=([empty]="$empty" [baseline]="$baseline" [portable]="$portable"
    [shared]="$shared" [portable_version]="$portable --version" [shared_version]="$shared --version")
declare -A label=([empty]="/bin/true" [baseline]="bare loop" [portable]="portable kronfix"
    [shared]="shared kronfix" [portable_version]="portable --version"
    [shared_version]="shared --version")
target=1.50 # the largest portable/bare-loop ratio, net of the empty process, that meets it

fail() {
    echo "bench-small: $*" >&2
    exit 1
}

[[ $count =~ ^[1-9][0-9]*$ ]] || fail "BENCH_DIRS_COUNT must be a whole number of at least 1"
[[ $rounds =~ ^[1-9][0-9]*$ ]] || fail "BENCH_ROUNDS must be a whole number of at least 1"
if readelf -l "$portable" | grep -q INTERP; then
    fail "$portable is linked dynamically: the portable binary must be static"
fi
load_at_start=$(cut -d" " -f1-3 /proc/loadavg)
root=$data/small
: >"$data/rounds.txt" # every timed round: round, then seconds per directory of each kind
repairing=(baseline portable shared)

files=()
for kind in "${repairing[@]}"; do
    for ((index = 0; index < count; index++)); do
        files+=("$root/$kind/$index/WP.SYS")
    done
done

# The directories, and the files in their original state, made once and kept between
# invocations.
prepare() {
    for kind in "${kinds[@]}"; do
        mkdir -p "$root/$kind"
        for ((index = 0; index < count; index++)); do
            [[ -d $root/$kind/$index ]] || mkdir "$root/$kind/$index"
        done
    done
    if "$wp_tool" restore-each "$records" "$every" "${files[@]}" 2>/dev/null &&
        "$wp_tool" verify-each "$records" original "$every" "${files[@]}" 2>/dev/null; then
        return
    fi
    echo "  generating ${#files[@]} files of $records records" >&2
    "$wp_tool" generate "$root/WP.SYS" "$records" "$every"
    for file in "${files[@]}"; do
        cp "$root/WP.SYS" "$file"
    done
}

# Every file back to its original stamps, synced: each run does the same work. The logs of
# the last round stay, as they do where kronfix runs in the same directories day after day:
# removing them would put a thousand directory changes of ours into the journal that the
# runs then wait for. Each round's logs must be newer than its stamp.
restore_all() {
    touch "$data/round-start"
    "$wp_tool" restore-each "$records" "$every" "${files[@]}"
}

# Each run of the round did the whole work: every file is repaired, and each log says so.
check_round() {
    local kind missing written
    "$wp_tool" verify-each "$records" repaired "$every" "${files[@]}" ||
        fail "a run did not leave its file repaired"
    for kind in portable shared; do
        written=$(find "$root/$kind" -name KRONFIX.LST -newer "$data/round-start" | wc -l)
        ((written == count)) || fail "only $written of the $kind runs wrote a log this round"
        missing=$( (grep -saLFx "$(printf "Number of records checked:  %s \r" "$records")" \
            "$root/$kind"/*/KRONFIX.LST; grep -saLFx "$(printf "Number of records updated:  1 \r")" \
            "$root/$kind"/*/KRONFIX.LST) || true)
        [[ -z $missing ]] || fail "the $kind runs did not log their work in: $(head -n 3 <<<"$missing")"
    done
}

# One round: every kind in each of its directories, interleaved; adds each run's seconds to
# DATA_DIR/runs-<kind>.txt and leaves the round's median of each kind, in the order of
# `kinds`, in $result.
run_round() {
    local arguments=() kind
    restore_all
    for kind in "${kinds[@]}"; do
        ((${#arguments[@]} == 0)) || arguments+=(--)
        # shellcheck disable=SC2206 # the command and its argument are split on purpose
        arguments+=("$root/$kind" ${command_of[$kind]})
    done
    rm -f "$data/result"
    "$dirs_tool" "$data/result" "$count" "${arguments[@]}"
    check_round
    local line=0 times
    result=
    while read -r -a times; do
        kind=${kinds[line++]}
        printf '%s\n' "${times[@]}" >>"$data/runs-$kind.txt"
        result+="$(median "${times[@]}") "
    done <"$data/result"
}

median() {
    printf '%s\n' "$@" | sort -g |
        awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "bench-small: $count directories of $records records for each kind" >&2
prepare
# A warm-up round, which also proves that each kind repairs as a run must.
run_round
for kind in "${kinds[@]}"; do
    : >"$data/runs-$kind.txt"
done
declare -A per_round
for ((round = 0; round < rounds; round++)); do
    run_round
    echo "$round $result" >>"$data/rounds.txt"
    read -r -a values <<<"$result"
    for ((turn = 0; turn < ${#kinds[@]}; turn++)); do
        per_round[${kinds[turn]}]+="${values[turn]} "
    done
done
restore_all

# The median of every run of a kind: a run that waited for someone else's disk writes on
# this shared machine moves a mean, not the median.
declare -A med spread mean
for kind in "${kinds[@]}"; do
    med[$kind]=$(sort -g "$data/runs-$kind.txt" | awk '{ v[NR] = $1 }
        END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
    mean[$kind]=$(awk '{ s += $1 } END { print s / NR }' "$data/runs-$kind.txt")
    # shellcheck disable=SC2086 # space-separated numbers
    spread[$kind]=$(printf '%s\n' ${per_round[$kind]} | sort -g | awk -v m="${med[$kind]}" \
        'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.0f-%.0f", (lo / m - 1) * 100, (hi / m - 1) * 100 }')
done

cpu=$(grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: *//')
echo
echo "kronfix small-directory row on $(nproc) x ${cpu:-unknown CPU}, Linux $(uname -r), load ${load_at_start}"
echo "$count directories of WP.SYS with $records records (1 repaired) for each kind, each run in its"
echo "own directory with its standard streams on /dev/null, the kinds alternating run by run;"
echo "the median of all runs of $rounds timed rounds after one warm-up round, in milliseconds per"
echo "directory; spread: the medians of the fastest and slowest round against it; mean: of all runs"
echo
printf '%-20s %10s %12s %12s %12s %8s\n' "" "per dir" "net of true" "/ bare loop" "spread (%)" "mean"
base_net=$(awk -v b="${med[baseline]}" -v e="${med[empty]}" 'BEGIN { print b - e }')
for kind in "${kinds[@]}"; do
    awk -v l="${label[$kind]}" -v k="${med[$kind]}" -v e="${med[empty]}" -v b="$base_net" \
        -v s="${spread[$kind]}" -v m="${mean[$kind]}" \
        -v empty="$([[ $kind == empty ]] && echo 1 || echo 0)" 'BEGIN {
        if (empty) { printf "%-20s %10.3f %12s %12s %12s %8.3f\n", l, k * 1e3, "-", "-", s, m * 1e3; exit }
        printf "%-20s %10.3f %12.3f %12.2f %12s %8.3f\n", l, k * 1e3, (k - e) * 1e3, (k - e) / b, s, m * 1e3
    }'
done

echo
echo "the shared build's dynamic loader, for one --version (LD_DEBUG=statistics):"
LD_DEBUG=statistics "$shared" --version 2>&1 >/dev/null |
    grep -E "total startup time|number of relocations:|time needed to load" | sed 's/^ *[0-9]*: */  /'
echo "  objects mapped: $(ldd "$shared" | grep -c '=>') libraries, $(ldd "$shared" |
    awk '/=>/ { print $1 }' | paste -sd' ')"

ratio=$(awk -v k="${med[portable]}" -v e="${med[empty]}" -v b="$base_net" \
    'BEGIN { printf "%.2f", (k - e) / b }')
echo
echo "target: portable kronfix ${ratio} x the bare loop, net of /bin/true (<= $target):" \
    "$(awk -v x="$ratio" -v t="$target" 'BEGIN { print (x <= t ? "met" : "MISSED") }')"
