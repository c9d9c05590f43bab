#!/usr/bin/env bash
# Stream starts with and without recovery rows: the level control puts no silence into the
# programme. Each run starts a fresh decoder on a private real-time JACK dummy server and the test
# sender's tones (with rows k = 4, m = 2, or none), records the decoder's port through
# measure-loss.sh from 2 s into the stream for SECONDS (12), and counts the mutes the loss meter
# finds in the programme and the level control's "lengthened" steps in the decoder's log (a
# lengthening inserts pilot alone into the programme). A run whose sound card missed deadlines (the
# decoder logged output underflows) did not keep time and is told apart: lost periods leave a
# surplus that the control rightly steps away, and gaps in the recording.
#
#   benchmarks/feed/check-stream-starts.sh BUILD-DIR [RUNS [SECONDS]]
#
# RUNS (10) of each kind. Environment: ZOZ_FEED_OUT (folder, default /tmp/zoz-starts),
# ZOZ_FEED_PERIOD (the server's period in frames, default 4,096), ZOZ_FEED_PORT and
# ZOZ_FEED_WEB_PORT (default 18874 and 18394).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
runs=${2:-10}
seconds=${3:-12}
out=${ZOZ_FEED_OUT:-/tmp/zoz-starts}
mkdir -p "$out"
failed=0
for kind in rows plain; do
    clean=0
    silent=0
    late=0
    for run in $(seq "$runs"); do
        name=$kind-$run
        args=()
        k=0
        m=0
        if [ "$kind" = rows ]; then
            args=(--k 4 --m 2)
            k=4
            m=2
        fi
        ZOZ_LOSS_SERVER=zoz-starts-$$-$name ZOZ_LOSS_OUT=$out ZOZ_LOSS_REALTIME=1 ZOZ_LOSS_K=$k ZOZ_LOSS_M=$m \
            ZOZ_LOSS_PERIOD=${ZOZ_FEED_PERIOD:-4096} ZOZ_LOSS_PORT=${ZOZ_FEED_PORT:-18874} \
            ZOZ_LOSS_WEB_PORT=${ZOZ_FEED_WEB_PORT:-18394} \
            bash "$here/../loss/measure-loss.sh" "$build" "$name" "$seconds" -- "${args[@]}" >"$out/$name.txt" 2>&1
        log=$out/$name/decoder.log
        mutes=$(sed -nE 's/^muted: [0-9.]+ % of [0-9.]+ s in ([0-9]+) mutes.*/\1/p' "$out/$name.txt")
        lengthened=$(grep -c 'Output buffer lengthened' "$log" 2>/dev/null)
        underflows=$(sed -nE 's/.*Sound card: ([0-9]+) output underflows.*/\1/p' "$log" | awk '{ n += $1 } END { print n + 0 }')
        steps=$(grep -oE 'Output buffer (lengthened|shortened) by [0-9]+ ms' "$log" | sed -E 's/Output buffer //' | paste -sd, -)
        echo "$name: ${mutes:-?} mutes, ${lengthened:-?} lengthening steps, $underflows output underflows${steps:+ (steps: $steps)}"
        if [ "$underflows" -gt 0 ]; then
            late=$((late + 1))
        elif [ "${mutes:-1}" = 0 ] && [ "${lengthened:-1}" = 0 ]; then
            clean=$((clean + 1))
        else
            silent=$((silent + 1))
        fi
    done
    echo "$kind: $clean of $runs starts without silence, $silent with silence, $late on a card that missed deadlines"
    [ "$silent" -gt 0 ] && failed=1
done
exit "$failed"
