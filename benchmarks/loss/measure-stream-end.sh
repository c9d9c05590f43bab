#!/usr/bin/env bash
# Whole streams from their first packet to their last, with and without recovery rows: each run
# records the decoder's output on a private real-time JACK server (measure-loss.sh) from before the
# sender starts until after its stream ended, a stream of 753 packets (8 s), which ends one packet
# into a block of four, whose rows never come. One line per run: the silence between the first
# programme and the last (the loss meter's muted share and its mutes), how long the programme
# lasted against the stream sent, the level control's steps ("lengthened", "shortened") and the
# output underflows the decoder logged.
#
#   benchmarks/loss/measure-stream-end.sh BUILD-DIR [RUNS [CORE]]
#
# RUNS per kind (10), CORE the core the server, the decoder and the recorder run on (the last
# one). ZOZ_END_DELAY sets the decoder's delay (1 s by default), ZOZ_END_KINDS="rows plain" the
# kinds (rows: k 4, m 2). Too slow for the test suite: tests/reception (the processing thread
# wakes for a held packet when it is due) and tests/decoding cover it.
set -euo pipefail
build=$1
runs=${2:-10}
core=${3:-$(($(nproc) - 1))}
here=$(cd "$(dirname "$0")" && pwd)
out=${ZOZ_LOSS_OUT:-/tmp/zoz-stream-end}
kinds=(${ZOZ_END_KINDS:-rows plain})
delay=${ZOZ_END_DELAY:-1}
# 753 packets of 408 codec samples (10.625 ms): 8.000625 s of stream.
stream_s=8.000625

mkdir -p "$out"
printf '%-6s %-4s %-10s %-34s %-18s %-8s %s\n' kind run muted "mutes" "programme / stream" steps underflows
for kind in "${kinds[@]}"; do
    args=()
    [ "$kind" = rows ] && args=(--k 4 --m 2)
    for run in $(seq "$runs"); do
        name=end-$kind-$run
        ZOZ_LOSS_REALTIME=1 ZOZ_LOSS_EVENTS=1 ZOZ_LOSS_OUT=$out ZOZ_LOSS_SERVER=zoz-end-$$-$kind-$run \
            ZOZ_LOSS_DELAY=$delay ZOZ_LOSS_CORE=$core ZOZ_LOSS_SEND_AFTER=1 \
            bash "$here/measure-loss.sh" "$build" "$name" 12 -- "${args[@]}" >"$out/$name.txt" 2>&1 \
            || echo "$name failed: see $out/$name.txt"
        dir=$out/$name
        muted=$(sed -nE 's/^muted: ([0-9.]+) %.*/\1/p' "$dir/result.txt" 2>/dev/null || true)
        mutes=$(sed -nE 's/^  mute at ([0-9.]+) s for ([0-9.]+) s$/\2@\1/p' "$dir/result.txt" 2>/dev/null | paste -sd' ' || true)
        span=$(sed -nE 's/^recording: .*programme from ([0-9.]+) s to ([0-9.]+) s.*/\1 \2/p' "$dir/result.txt" 2>/dev/null \
            | awk -v s="$stream_s" '{ printf "%.3f / %.3f s", $2 - $1, s }')
        steps="$(grep -c 'Output buffer lengthened' "$dir/decoder.log" || true)/$(grep -c 'Output buffer shortened' "$dir/decoder.log" || true)"
        underflows=$(sed -nE 's/.*Sound card: ([0-9]+) output underflows.*/\1/p' "$dir/decoder.log" 2>/dev/null \
            | awk '{ n += $1 } END { print n + 0 }')
        printf '%-6s %-4s %-10s %-34s %-18s %-8s %s\n' "$kind" "$run" "${muted:-?} %" "${mutes:--}" "${span:-?}" \
            "$steps" "$underflows"
    done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
