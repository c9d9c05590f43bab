#!/usr/bin/env bash
# Measures what waiting for recovery rows costs a clean stream at short delays: each recovery
# pattern (k, m) is sent without any loss, once with its rows and once without, at a delay of
# 0.1 s, at its block's span and just above it, into the decoder program on a private JACK
# server (measure-loss.sh), with the server, the decoder and the recorder on one core, idle or
# kept busy by a loop beside them. One line per run: the muted share of the recording, the
# muted share of the same stream without rows, the level control's steps ("lengthened",
# "shortened") and resets ("Buffer out of range"), and the output underflows the decoder logged.
#
#   benchmarks/loss/measure-rows-wait.sh BUILD-DIR [SECONDS [CORE]]
#
# SECONDS per run (20), CORE the core to run on (the last one). The JACK server runs with
# real-time scheduling, as at a transmitter site (ZOZ_LOSS_REALTIME=0: without).
# ZOZ_ROWS_CASES="4:2 8:2" restricts the patterns, ZOZ_ROWS_LOADS="idle busy" the loads. Too slow
# for the test suite: simulated-clock tests cover the rows' wait (tests/decoding,
# RowsWaitTimingTest) and the level control's view of it (tests/playout).
set -euo pipefail
build=$1
seconds=${2:-20}
core=${3:-$(($(nproc) - 1))}
here=$(cd "$(dirname "$0")" && pwd)
out=${ZOZ_LOSS_OUT:-/tmp/zoz-rows-wait}
patterns=(${ZOZ_ROWS_CASES:-4:2 8:2 10:1 16:2})
loads=(${ZOZ_ROWS_LOADS:-idle busy})
# A packet is 408 codec samples, 2,040 output samples, 10.625 ms.
packet_ms=10.625

muted() { sed -nE 's/^muted: ([0-9.]+) %.*/\1/p' "$1/result.txt" 2>/dev/null || true; }
count() { grep -c -- "$2" "$1/decoder.log" 2>/dev/null || true; }

mkdir -p "$out"
printf '%-5s %-6s %-6s %-8s %-8s %-10s %-10s %-8s %s\n' load k m delay span muted no-rows "steps" "resets / underflows"
for load in "${loads[@]}"; do
    busy=0
    [ "$load" = busy ] && busy=1
    for pattern in "${patterns[@]}"; do
        k=${pattern%%:*}
        m=${pattern##*:}
        span=$(awk -v k="$k" -v p="$packet_ms" 'BEGIN { printf "%.4f", k * p / 1000 }')
        above=$(awk -v s="$span" 'BEGIN { printf "%.4f", s + 0.005 }')
        for delay in 0.1 "$span" "$above"; do
            for rows in yes no; do
                name=rows-$load-k$k-m$m-d$delay-$rows
                args=()
                [ "$rows" = yes ] && args=(--k "$k" --m "$m")
                ZOZ_LOSS_REALTIME=${ZOZ_LOSS_REALTIME:-1} ZOZ_LOSS_OUT=$out ZOZ_LOSS_SERVER=zoz-rows-$$ ZOZ_LOSS_DELAY=$delay ZOZ_LOSS_CORE=$core \
                    ZOZ_LOSS_BUSY=$busy bash "$here/measure-loss.sh" "$build" "$name" "$seconds" -- "${args[@]}" \
                    >"$out/$name.txt" 2>&1 || echo "$name failed: see $out/$name.txt"
            done
            with=$out/rows-$load-k$k-m$m-d$delay-yes
            without=$out/rows-$load-k$k-m$m-d$delay-no
            underflows=$(sed -nE 's/.*Sound card: ([0-9]+) output underflows.*/\1/p' "$with/decoder.log" 2>/dev/null \
                | awk '{ n += $1 } END { print n + 0 }')
            printf '%-5s %-6s %-6s %-8s %-8s %-10s %-10s %-8s %s\n' "$load" "$k" "$m" "$delay" "$span" \
                "$(muted "$with") %" "$(muted "$without") %" \
                "$(count "$with" 'Output buffer lengthened')/$(count "$with" 'Output buffer shortened')" \
                "$(count "$with" 'Buffer out of range') / $underflows"
        done
    done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
