#!/usr/bin/env bash
# The backup's hand-back when the stream comes back during the backup's fade-in, as the
# transmitter hears it. Each run starts a private JACK dummy server, the decoder with the backup
# file player on (a timeout of 1 s, the default delay of 1 s) and a backup file of a 600 Hz tone
# without a pilot, and the test sender with a 1 kHz tone on the left channel whose datagrams are
# lost for a while: the output plays the buffered stream for the delay, then the pilot it
# generates, the backup starts fading in a timeout later, and the stream comes back (at a reset
# packet, so that it decodes at once) during that fade-in; its programme follows a delay later.
# zozuzori-backupcheck records the server's system:playback_1 meanwhile and judges the takeover
# and the hand-back in 5-ms blocks: no weight (the backup's, the stream's pilot's, the programme's
# own) moves by more than the crossfade's own step, every block has pilot, the weights add up to
# one, the band from 3 to 15 kHz stays 50 dB below the programme (tools/feedcheck/BackupReturn.h).
# About 20 s a run.
#
#   benchmarks/feed/check-backup-return.sh BUILD-DIR [RUNS]
#
# The runs lose 2.2, 2.4, 2.5, 2.6 and 2.8 s of stream in turn (the stream back 0.2 to 0.8 s into
# the fade-in). A run in which the server lost a period within the takeover is not judged (a lost
# period splices the recording wherever it falls). Environment: ZOZ_FEED_OUT (folder for logs and
# recordings, default /tmp/zoz-backup-return), ZOZ_FEED_PORT and ZOZ_FEED_WEB_PORT (the decoder's
# stream and web ports, default 18864 and 18392), ZOZ_FEED_PERIOD (the server's period in frames,
# default 1024).
set -uo pipefail
build=$(cd "$1" && pwd)
runs=${2:-5}
out=${ZOZ_FEED_OUT:-/tmp/zoz-backup-return}
port=${ZOZ_FEED_PORT:-18864}
web_port=${ZOZ_FEED_WEB_PORT:-18392}
period=${ZOZ_FEED_PERIOD:-1024}
# Real-time scheduling for the sound server (and so the clients' audio threads) where the system
# permits it, as at a transmitter site.
realtime=--no-realtime
chrt -f 10 true 2>/dev/null && realtime=--realtime
# The sender's datagrams: 94.1 a second (408 samples at 38.4 kHz each, no recovery rows), a reset
# packet every 96. The loss ends with datagram 768, a reset packet, 8.16 s into the stream.
cycle=768
losses=(2.2 2.4 2.5 2.6 2.8)
mkdir -p "$out"
"$build/tools/zozuzori-backupcheck" --write-backup "$out/backup.wav" || exit 2
passed=0
failed=0
unjudged=0
for run in $(seq "$runs"); do
    loss=${losses[$(((run - 1) % ${#losses[@]}))]}
    burst=$(awk -v s="$loss" 'BEGIN { printf "%d", s * 38400 / 408 + 0.5 }')
    dir=$out/run-$run
    rm -rf "$dir"
    mkdir -p "$dir/home"
    server=zoz-backup-$$-$run
    printf '[Web interface]\r\nPort=%s\r\nWhitelist=127.0.0.1\r\n[Zeltra Zozuzori Decoder]\r\nZeltra Zozuzori Port=%s\r\nBackup file player enabled=1\r\nBackup file=%s\r\nBackup timeout=1\r\n' \
        "$web_port" "$port" "$out/backup.wav" >"$dir/home/zozuzori-decoder.ini"
    export JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1
    jackd $realtime -n "$server" -d dummy -r 192000 -p "$period" >"$dir/jackd.log" 2>&1 &
    jackd=$!
    for _ in $(seq 50); do timeout 5 jack_lsp >/dev/null 2>&1 && break; sleep 0.2; done
    if ! timeout 5 jack_lsp >/dev/null 2>&1; then
        # The machine may run as many servers as JACK allows already (other tests).
        unjudged=$((unjudged + 1))
        echo "run $run ($loss s lost): not judged: the private JACK server did not start: $(head -1 "$dir/jackd.log")"
        kill -TERM "$jackd" 2>/dev/null
        wait "$jackd" 2>/dev/null
        continue
    fi
    HOME=$dir/home ZOZUZORI_COMMON_DIR=$dir/home "$build/app/zozuzori-decoder" >"$dir/decoder.log" 2>&1 &
    decoder=$!
    for _ in $(seq 100); do timeout 5 jack_lsp 2>/dev/null | grep -q ':out_0$' && break; sleep 0.1; done
    "$build/tools/zozuzori-testsend" --port "$port" --seconds 12 --freq0 1000 --freq1 0 --no-aux \
        --burst-every "$cycle" --burst-length "$burst" >"$dir/sender.log" 2>&1 &
    sender=$!
    # The recording begins 3 s into the stream (its programme plays from the first reset packet
    # and a delay on) and ends before the sender does.
    sleep 3
    "$build/tools/zozuzori-backupcheck" "$server" 8 "$dir/feed.wav" >"$dir/check.txt" 2>&1
    verdict=$?
    kill -TERM "$decoder" "$sender" 2>/dev/null
    wait "$decoder" "$sender" 2>/dev/null
    kill -TERM "$jackd" 2>/dev/null
    wait "$jackd" 2>/dev/null
    line=$(grep -E '^backup heard' "$dir/check.txt" | head -1)
    case $verdict in
    0)
        passed=$((passed + 1))
        echo "run $run ($loss s lost): pass: $line"
        ;;
    2)
        unjudged=$((unjudged + 1))
        echo "run $run ($loss s lost): not judged: $(grep -vE '^[0-9.]+ s recorded' "$dir/check.txt" | head -1)"
        ;;
    *)
        failed=$((failed + 1))
        echo "run $run ($loss s lost): FAIL"
        sed 's/^/    /' "$dir/check.txt"
        ;;
    esac
done
echo "$passed of $runs runs passed, $failed failed, $unjudged not judged"
[ "$failed" -eq 0 ] && [ "$passed" -eq "$runs" ]
