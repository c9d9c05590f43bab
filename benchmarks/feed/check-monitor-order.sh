#!/usr/bin/env bash
# The transmitter's feed when the decoder starts before its sound server, with the demodulated
# (monitoring) output set to the server's device: the FM output with no card chosen ("Device
# ID=-1") and with a chosen card that is missing, RUNS runs each (5). Each run starts the decoder
# and the test sender (a 997 Hz tone on the left channel only), then a private JACK dummy server,
# and zozuzori-feedcheck records the server's system:playback_1 from the moment it answers: a run
# passes when only the FM output's port fed it and every 50 ms window holds the tone's MPX at its
# ratio (mono 6.02 dB above each sideband) with the pilot, nothing of the monitor. About 35 s a run.
#
#   benchmarks/feed/check-monitor-order.sh BUILD-DIR [RUNS]
#
# Environment: ZOZ_FEED_OUT (folder for logs, default /tmp/zoz-feed), ZOZ_FEED_PORT and
# ZOZ_FEED_WEB_PORT (the decoder's stream and web ports, default 18854 and 18391).
set -uo pipefail
build=$(cd "$1" && pwd)
runs=${2:-5}
out=${ZOZ_FEED_OUT:-/tmp/zoz-feed}
port=${ZOZ_FEED_PORT:-18854}
web_port=${ZOZ_FEED_WEB_PORT:-18391}
# Real-time scheduling for the sound server (and so the clients' audio threads) where the system
# permits it, as at a transmitter site: a loaded machine otherwise loses periods, and a window with
# a lost period is left out of the check.
realtime=--no-realtime
chrt -f 10 true 2>/dev/null && realtime=--realtime
cases=("no-card-chosen|-1" "missing-card|HDA Intel PCH: ALC892 Analog (hw:3,0) (ALSA)")
failed=0
summary=()
for c in "${cases[@]}"; do
    name=${c%%|*}
    fm=${c#*|}
    passes=0
    for run in $(seq "$runs"); do
        dir=$out/$name-$run
        rm -rf "$dir"
        mkdir -p "$dir/home"
        server=zoz-feed-$$-$name-$run
        printf '[Web interface]\r\nPort=%s\r\nWhitelist=127.0.0.1\r\n[Zeltra Zozuzori Decoder]\r\nZeltra Zozuzori Port=%s\r\n[Demodulated output sound card]\r\nDemodulate output=1\r\nDevice ID=system (JACK Audio Connection Kit)\r\n[FM output sound card]\r\nDevice ID=%s\r\n' \
            "$web_port" "$port" "$fm" >"$dir/home/zozuzori-decoder.ini"
        export JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1
        HOME=$dir/home ZOZUZORI_COMMON_DIR=$dir/home "$build/app/zozuzori-decoder" >"$dir/decoder.log" 2>&1 &
        decoder=$!
        "$build/tools/zozuzori-testsend" --port "$port" --seconds 40 --freq1 0 --no-aux >"$dir/sender.log" 2>&1 &
        sender=$!
        # The decoder has given up on its first series of opens and plays into nothing.
        sleep 7
        "$build/tools/zozuzori-feedcheck" "$server" 20 >"$dir/feedcheck.txt" 2>&1 &
        check=$!
        jackd $realtime -n "$server" -d dummy -r 192000 >"$dir/jackd.log" 2>&1 &
        jackd=$!
        wait "$check"
        verdict=$?
        kill -TERM "$decoder" "$sender" 2>/dev/null
        wait "$decoder" "$sender" 2>/dev/null
        kill -TERM "$jackd" 2>/dev/null
        wait "$jackd" 2>/dev/null
        line=$(grep -E 'windows of' "$dir/feedcheck.txt" | head -1)
        feeds=$(grep -cE ' connected$' "$dir/feedcheck.txt")
        if [ "$verdict" -eq 0 ]; then
            passes=$((passes + 1))
            echo "$name run $run: pass: $line"
        else
            failed=1
            echo "$name run $run: FAIL ($feeds connections): $line"
            grep -E 'connected|s: ' "$dir/feedcheck.txt" | head -8 | sed 's/^/    /'
        fi
    done
    summary+=("$name: $passes of $runs runs with only the FM output's MPX on system:playback_1")
done
printf '%s\n' "${summary[@]}"
exit "$failed"
