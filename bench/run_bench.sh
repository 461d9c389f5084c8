#!/usr/bin/env bash
# run_bench.sh -- times kronfix against a bare loop of the same reads and writes, with its
# console redirected to a file, on a real 80x25 terminal (the screen form) and on a real 60x20
# one (the compact form), and prints one table.
#
# Usage: run_bench.sh KRONFIX BASELINE_LOOP BENCH_TIMER BENCH_WP DATA_DIR
# (the `bench` target of a Release build passes these). BENCH_SIZES (record counts) and
# BENCH_RUNS (timed runs of each kind, default 7) override the defaults. Every timed run is
# also listed in DATA_DIR/runs.txt.
set -euo pipefail

[[ $# -eq 5 ]] || {
    echo "usage: run_bench.sh KRONFIX BASELINE_LOOP BENCH_TIMER BENCH_WP DATA_DIR" >&2
    exit 2
}
mkdir -p "$5"
kronfix=$(realpath "$1") baseline=$(realpath "$2") timer=$(realpath "$3")
wp_tool=$(realpath "$4") data=$(realpath "$5")
read -r -a sizes <<<"${BENCH_SIZES:-10000 100000 1000000 4000000}"
runs=${BENCH_RUNS:-7}
modes=(baseline baseline_unsynced redirected 80x25 60x20 undo_file preview)
kinds=(redirected 80x25 60x20) # the runs of kronfix
# The largest kronfix/baseline ratio at 1,000,000 records that meets the target.
declare -A ratio_target=([redirected]=1.10 [80x25]=1.05 [60x20]=1.05)

fail() {
    echo "bench: $*" >&2
    exit 1
}

command -v tmux >/dev/null || fail "tmux is needed for the runs on a terminal"
[[ $runs =~ ^[1-9][0-9]*$ ]] || fail "BENCH_RUNS must be a whole number of at least 1"
socket="$data/tmux.socket" # private server, kept beside the data
conf="$data/tmux.conf"
printf 'set -g status off\nset -g history-limit 0\n' >"$conf"
trap 'tmux -S "$socket" kill-server 2>/dev/null || true; rm -f "$socket"' EXIT
load_at_start=$(cut -d" " -f1-3 /proc/loadavg)
: >"$data/runs.txt" # every timed run: records, kind, round, seconds, peak KiB

# The file of n records in its original state, made once and kept between invocations.
prepare() {
    local n=$1 dir=$data/$1
    mkdir -p "$dir"
    if [[ -f $dir/WP.SYS ]] && "$wp_tool" restore "$dir/WP.SYS" "$n" &&
        "$wp_tool" verify "$dir/WP.SYS" "$n" original 2>/dev/null; then
        return
    fi
    echo "  generating $n records" >&2
    "$wp_tool" generate "$dir/WP.SYS" "$n"
}

# The summary of the run log says how much work the run did.
check_log() {
    local n=$1 log=$data/$1/KRONFIX.LST
    if ! grep -saFxq -- "$(printf "Number of records checked:  %s \r" "$n")" "$log" ||
        ! grep -saFxq -- "$(printf "Number of records updated:  %s \r" $((n / 100)))" "$log"; then
        fail "$n records: KRONFIX.LST does not report $n checked and $((n / 100)) updated"
    fi
}

# One run of one kind on the restored file; leaves "wall_seconds peak_kib" in $result.
run_once() {
    local mode=$1 n=$2 dir=$data/$2
    "$wp_tool" restore "$dir/WP.SYS" "$n"
    rm -f "$dir/result" "$dir/KRONFIX.LST" "$dir/console.out" "$dir/baseline.err" "$dir/run.undo"
    case $mode in
    baseline)
        (cd "$dir" && "$timer" "$dir/result" "$baseline" </dev/null >/dev/null 2>"$dir/baseline.err")
        ;;
    baseline_unsynced) # the same without the final fdatasync: the difference is its cost
        (cd "$dir" && "$timer" "$dir/result" "$baseline" --no-sync </dev/null >/dev/null \
            2>"$dir/baseline.err")
        ;;
    redirected)
        (cd "$dir" && "$timer" "$dir/result" "$kronfix" </dev/null >"$dir/console.out")
        ;;
    undo_file) # a redirected run that also writes an undo file
        (cd "$dir" && "$timer" "$dir/result" "$kronfix" --undo-file run.undo </dev/null >"$dir/console.out")
        [[ $(wc -l <"$dir/run.undo") == $((n / 100 + 1)) ]] || fail "$n records: the undo file lacks lines"
        ;;
    preview) # its output is the log the run would write
        (cd "$dir" && "$timer" "$dir/result" "$kronfix" --dry-run </dev/null >"$dir/KRONFIX.LST")
        ;;
    80x25 | 60x20)
        tmux -S "$socket" -f "$conf" new-session -d -x "${mode%x*}" -y "${mode#*x}" \
            "cd '$dir' && exec '$timer' '$dir/result' '$kronfix'"
        local waited=0 server
        while [[ ! -f $dir/result ]]; do
            ((waited++ < 6000)) || fail "$n records: no result from the terminal run in 300 s"
            sleep 0.05
        done
        # The server's teardown must not overlap the next timed run.
        server=$(tmux -S "$socket" display -p '#{pid}' 2>/dev/null || true)
        tmux -S "$socket" kill-server 2>/dev/null || true
        while [[ -n $server ]] && kill -0 "$server" 2>/dev/null; do
            sleep 0.01
        done
        ;;
    esac

    local wall peak status size expected_size=-
    read -r wall peak status size _ <"$dir/result"
    [[ $mode == *x* ]] && expected_size=${mode#*x}x${mode%x*}
    [[ $status == 0 ]] || fail "$n records: the $mode run ended with status $status"
    [[ $size == "$expected_size" ]] || fail "$n records: the $mode run had stdout $size"
    if [[ $mode == baseline* ]]; then
        grep -qx "checked $n rewritten $((n / 100))" "$dir/baseline.err" ||
            fail "$n records: the baseline did not check $n and rewrite $((n / 100))"
    else
        check_log "$n"
    fi
    result="$wall $peak"
}

median() {
    printf '%s\n' "$@" | sort -g |
        awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The median of the ratios of two kinds' runs round by round (the lists hold one run of each
# round, in round order): each round's runs came one after another, so a machine that slows
# or speeds up between rounds moves both sides of a ratio alike.
paired_ratio() {
    # shellcheck disable=SC2046 # one ratio a word
    median $(awk -v top="$1" -v bottom="$2" 'BEGIN {
        n = split(top, t, " "); split(bottom, b, " ")
        for (i = 1; i <= n; i++) printf "%.6f\n", t[i] / b[i]
    }')
}

maximum() {
    printf '%s\n' "$@" | sort -g | tail -n 1
}

declare -A walls peaks
result=
for n in "${sizes[@]}"; do
    echo "bench: $n records" >&2
    prepare "$n"
    # A warm-up of each kind, which also proves that each leaves the file as a repair must.
    for mode in "${modes[@]}"; do
        run_once "$mode" "$n"
        state=repaired
        [[ $mode == preview ]] && state=original
        "$wp_tool" verify "$data/$n/WP.SYS" "$n" "$state" ||
            fail "$n records: the $mode run did not leave the $state file"
        if [[ $mode == redirected ]]; then
            tail -c 40 "$data/$n/console.out" | grep -aqF "Record:  $n " ||
                fail "$n records: the redirected console does not end with record $n"
        fi
    done
    # Timed runs, alternating, each round starting with the next kind.
    for ((round = 0; round < runs; round++)); do
        for ((turn = 0; turn < ${#modes[@]}; turn++)); do
            mode=${modes[(round + turn) % ${#modes[@]}]}
            run_once "$mode" "$n"
            walls[$mode,$n]+="${result% *} "
            echo "$n $mode $round $result" >>"$data/runs.txt"
            peaks[$mode,$n]+="${result#* } "
        done
    done
    "$wp_tool" restore "$data/$n/WP.SYS" "$n"
done

# Medians of the times, the largest peak of each kind, and the ratios paired by round.
declare -A time peak_mib ratio
for n in "${sizes[@]}"; do
    for mode in "${kinds[@]}"; do
        ratio[$mode,$n]=$(paired_ratio "${walls[$mode,$n]}" "${walls[baseline,$n]}")
    done
    for mode in undo_file preview; do
        ratio[$mode,$n]=$(paired_ratio "${walls[$mode,$n]}" "${walls[redirected,$n]}")
    done
    for mode in "${modes[@]}"; do
        # shellcheck disable=SC2086 # the lists are space-separated numbers
        time[$mode,$n]=$(median ${walls[$mode,$n]})
        # shellcheck disable=SC2086
        peak_mib[$mode,$n]=$(awk -v k="$(maximum ${peaks[$mode,$n]})" 'BEGIN { print k / 1024 }')
    done
done

cpu=$(grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: *//')
echo
echo "kronfix benchmark on $(nproc) x ${cpu:-unknown CPU}, Linux $(uname -r), load ${load_at_start}"
echo "median of $runs timed runs of each kind, alternating, after one warm-up run of each;"
echo "each ratio the median of the $runs rounds' own ratios; wall time of the whole process;"
echo "1 record in 100 repaired; peak memory is the largest ru_maxrss"
echo
printf '%9s  %9s  %-26s  %-35s  %s\n' "" baseline "     kronfix / baseline" \
    "          peak memory (MiB)" "              records per second"
printf '%9s  %9s  %10s %7s %7s  %8s %10s %7s %7s  %9s %10s %9s %9s\n' records seconds \
    redirected 80x25 60x20 baseline redirected 80x25 60x20 baseline redirected 80x25 60x20
for n in "${sizes[@]}"; do
    awk -v n="$n" -v b="${time[baseline,$n]}" -v r="${time[redirected,$n]}" \
        -v s="${time[80x25,$n]}" -v c="${time[60x20,$n]}" -v rr="${ratio[redirected,$n]}" \
        -v rs="${ratio[80x25,$n]}" -v rc="${ratio[60x20,$n]}" -v mb="${peak_mib[baseline,$n]}" \
        -v mr="${peak_mib[redirected,$n]}" -v ms="${peak_mib[80x25,$n]}" \
        -v mc="${peak_mib[60x20,$n]}" 'BEGIN {
        printf "%9d  %9.4f  %10.3f %7.3f %7.3f  %8.2f %10.2f %7.2f %7.2f  %9.0f %10.0f %9.0f %9.0f\n",
            n, b, rr, rs, rc, mb, mr, ms, mc, n / b, n / r, n / s, n / c
    }'
done

echo
printf '%9s  %28s\n' records "fdatasync at the end (seconds)"
for n in "${sizes[@]}"; do
    awk -v n="$n" -v b="${time[baseline,$n]}" -v u="${time[baseline_unsynced,$n]}" \
        'BEGIN { printf "%9d  %28.4f\n", n, b - u }'
done

echo
printf '%9s  %22s  %20s\n' records "--undo-file / plain run" "--dry-run / plain run"
for n in "${sizes[@]}"; do
    awk -v n="$n" -v u="${ratio[undo_file,$n]}" -v p="${ratio[preview,$n]}" \
        'BEGIN { printf "%9d  %22.3f  %20.3f\n", n, u, p }'
done

# The targets, for the sizes that were run.
has() { [[ " ${sizes[*]} " == *" $1 "* ]]; }
verdict() { awk -v ok="$1" 'BEGIN { print (ok ? "met" : "MISSED") }'; }
echo
echo "targets:"
if has 1000000; then
    for mode in "${kinds[@]}"; do
        target=${ratio_target[$mode]}
        found=$(printf '%.3f' "${ratio[$mode,1000000]}")
        echo "  $mode: kronfix/baseline $found at 1000000 records (<= $target):" \
            "$(verdict "$(awk -v x="$found" -v t="$target" 'BEGIN { print (x <= t) }')")"
    done
fi
if has 1000000; then
    for pair in "undo_file 1.05" "preview 1.00"; do
        read -r mode limit <<<"$pair"
        found=$(printf '%.3f' "${ratio[$mode,1000000]}")
        echo "  $mode: kronfix $mode/redirected $found at 1000000 records (<= $limit):" \
            "$(verdict "$(awk -v x="$found" -v l="$limit" 'BEGIN { print (x <= l) }')")"
    done
fi
if has 10000 && has 4000000; then
    for mode in "${kinds[@]}"; do
        small=${peak_mib[$mode,10000]} large=${peak_mib[$mode,4000000]}
        echo "  $mode: peak memory $(printf '%.2f' "$small") MiB at 10000," \
            "$(printf '%.2f' "$large") MiB at 4000000 records (within 1 MiB, below 8 MiB):" \
            "$(verdict "$(awk -v s="$small" -v l="$large" \
                'BEGIN { d = l - s; print (d <= 1 && -d <= 1 && s < 8 && l < 8) }')")"
    done
fi
if has 100000 && has 4000000; then
    for mode in "${modes[@]}"; do
        read -r small large change < <(awk -v s="${time[$mode,100000]}" -v l="${time[$mode,4000000]}" \
            'BEGIN { a = s / 100000 * 1e9; z = l / 4000000 * 1e9; printf "%.0f %.0f %.3f\n", a, z, z / a }')
        echo "  $mode: $small ns per record at 100000, $large ns at 4000000 records" \
            "(flat: within 10%): $(verdict "$(awk -v x="$change" 'BEGIN { print (x >= 0.9 && x <= 1.1) }')")"
    done
fi
