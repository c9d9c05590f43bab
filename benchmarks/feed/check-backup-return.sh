#!/usr/bin/env bash
# The backup's hand-back when the stream comes back during the backup's fade-in, as the
# transmitter hears it. Each run starts a private JACK dummy server, the decoder with the backup
# file player on (a timeout of 1 s unless set, the default delay of 1 s) and a backup file of a
# 600 Hz tone without a pilot, and the test sender with a 1 kHz tone on the left channel whose
# datagrams are lost for a while: the output plays the buffered stream for the delay, then the
# pilot it generates, the backup starts fading in a timeout later, and the stream comes back (at a
# reset packet, so that it decodes at once) during that fade-in; its programme follows a delay later.
# zozuzori-backupcheck records the server's system:playback_1 meanwhile and judges the takeover
# and the hand-back in 5-ms blocks: no weight (the backup's, the stream's pilot's, the programme's
# own) moves by more than the crossfade's own step, every block has pilot, the weights add up to
# one, the band from 3 to 15 kHz stays 50 dB below the programme (tools/feedcheck/BackupReturn.h).
# About 20 s a run (more with a longer timeout).
#
#   benchmarks/feed/check-backup-return.sh BUILD-DIR [RUNS]
#
# The runs bring the stream back 0.2, 0.4, 0.5, 0.6 and 0.8 of the way into the fade-in in turn
# (with the defaults they lose 2.2 to 2.8 s of stream). A run in which the server lost a period
# within the takeover is not judged (a lost period splices the recording wherever it falls).
# Environment: ZOZ_FEED_OUT (folder for logs and recordings, default /tmp/zoz-backup-return),
# ZOZ_FEED_PORT and ZOZ_FEED_WEB_PORT (the decoder's stream and web ports, default 18864 and
# 18392), ZOZ_FEED_PERIOD (the server's period in frames, default 1024), ZOZ_FEED_TIMEOUT (the
# backup's timeout in seconds, default 1), ZOZ_FEED_RETURNS (where in the fade-in the stream comes
# back, a list of fractions taken in turn), ZOZ_FEED_NEW_SENDER=1 (the stream comes back from
# another sender: a fresh encoder whose pilot stands 131 degrees from the phase the output carried
# through the loss, on a timeline 350 samples on, as a restarted or a backup encoder sends it).
set -uo pipefail
build=$(cd "$1" && pwd)
runs=${2:-5}
out=${ZOZ_FEED_OUT:-/tmp/zoz-backup-return}
port=${ZOZ_FEED_PORT:-18864}
web_port=${ZOZ_FEED_WEB_PORT:-18392}
period=${ZOZ_FEED_PERIOD:-1024}
timeout=${ZOZ_FEED_TIMEOUT:-1}
read -r -a returns <<<"${ZOZ_FEED_RETURNS:-0.2 0.4 0.5 0.6 0.8}"
new_sender=${ZOZ_FEED_NEW_SENDER:-0}
# Real-time scheduling for the sound server (and so the clients' audio threads) where the system
# permits it, as at a transmitter site.
realtime=--no-realtime
chrt -f 10 true 2>/dev/null && realtime=--realtime
# The sender's datagrams: 94.1 a second (408 samples at 38.4 kHz each, no recovery rows), a reset
# packet every 96. A run loses the delay, the timeout and the share of the fade-in before the
# stream comes back; the loss ends with datagram `cycle`, a reset packet, late enough that the
# recording (from 3 s on) holds a second and a half of the stream before the output runs dry:
# 768 datagrams (8.16 s into the stream) with the defaults.
packet=0.010625
longest=0
for r in "${returns[@]}"; do
    longest=$(awk -v a="$longest" -v r="$r" -v t="$timeout" 'BEGIN { l = 1 + t + r; print (l > a ? l : a) }')
done
cycle=$(awk -v l="$longest" -v p="$packet" 'BEGIN { c = 96 * int((3.5 + l) / (96 * p) + 1); print (c > 768 ? c : 768) }')
cycle_s=$(awk -v c="$cycle" -v p="$packet" 'BEGIN { print c * p }')
record=$(awk -v s="$cycle_s" 'BEGIN { printf "%d", s + 1 }')
send_for=$(awk -v s="$cycle_s" 'BEGIN { printf "%d", s + 4 }')
# Another sender: the test sender restarts as a fresh encoder with the datagram that ends the loss
# (a hair after its time, so that the packet count rounds to it), 350 samples on.
fresh=()
if [ "$new_sender" = 1 ]; then
    fresh=(--restart-at "$(awk -v s="$cycle_s" 'BEGIN { print s + 0.0005 }')" --restart-shift 0.00182292)
fi
mkdir -p "$out"
"$build/tools/zozuzori-backupcheck" --write-backup "$out/backup.wav" || exit 2
passed=0
failed=0
unjudged=0
for run in $(seq "$runs"); do
    back=${returns[$(((run - 1) % ${#returns[@]}))]}
    loss=$(awk -v r="$back" -v t="$timeout" 'BEGIN { print 1 + t + r }')
    burst=$(awk -v s="$loss" 'BEGIN { printf "%d", s * 38400 / 408 + 0.5 }')
    what="$loss s lost, back at $back of the fade-in"
    [ "$new_sender" = 1 ] && what="$what from another sender"
    dir=$out/run-$run
    rm -rf "$dir"
    mkdir -p "$dir/home"
    server=zoz-backup-$$-$run
    printf '[Web interface]\r\nPort=%s\r\nWhitelist=127.0.0.1\r\n[Zeltra Zozuzori Decoder]\r\nZeltra Zozuzori Port=%s\r\nBackup file player enabled=1\r\nBackup file=%s\r\nBackup timeout=%s\r\n' \
        "$web_port" "$port" "$out/backup.wav" "$timeout" >"$dir/home/zozuzori-decoder.ini"
    export JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1
    jackd $realtime -n "$server" -d dummy -r 192000 -p "$period" >"$dir/jackd.log" 2>&1 &
    jackd=$!
    for _ in $(seq 50); do timeout 5 jack_lsp >/dev/null 2>&1 && break; sleep 0.2; done
    if ! timeout 5 jack_lsp >/dev/null 2>&1; then
        # The machine may run as many servers as JACK allows already (other tests).
        unjudged=$((unjudged + 1))
        echo "run $run ($what): not judged: the private JACK server did not start: $(head -1 "$dir/jackd.log")"
        kill -TERM "$jackd" 2>/dev/null
        wait "$jackd" 2>/dev/null
        continue
    fi
    HOME=$dir/home ZOZUZORI_COMMON_DIR=$dir/home "$build/app/zozuzori-decoder" >"$dir/decoder.log" 2>&1 &
    decoder=$!
    for _ in $(seq 100); do timeout 5 jack_lsp 2>/dev/null | grep -q ':out_0$' && break; sleep 0.1; done
    "$build/tools/zozuzori-testsend" --port "$port" --seconds "$send_for" --freq0 1000 --freq1 0 --no-aux \
        --burst-every "$cycle" --burst-length "$burst" "${fresh[@]}" >"$dir/sender.log" 2>&1 &
    sender=$!
    # The recording begins 3 s into the stream (its programme plays from the first reset packet
    # and a delay on) and ends before the sender does.
    sleep 3
    "$build/tools/zozuzori-backupcheck" "$server" "$record" "$dir/feed.wav" >"$dir/check.txt" 2>&1
    verdict=$?
    kill -TERM "$decoder" "$sender" 2>/dev/null
    wait "$decoder" "$sender" 2>/dev/null
    kill -TERM "$jackd" 2>/dev/null
    wait "$jackd" 2>/dev/null
    line=$(grep -E '^backup heard' "$dir/check.txt" | head -1)
    case $verdict in
    0)
        passed=$((passed + 1))
        echo "run $run ($what): pass: $line"
        ;;
    2)
        unjudged=$((unjudged + 1))
        echo "run $run ($what): not judged: $(grep -vE '^[0-9.]+ s recorded' "$dir/check.txt" | head -1)"
        ;;
    *)
        failed=$((failed + 1))
        echo "run $run ($what): FAIL"
        sed 's/^/    /' "$dir/check.txt"
        ;;
    esac
done
echo "$passed of $runs runs passed, $failed failed, $unjudged not judged"
[ "$failed" -eq 0 ] && [ "$passed" -eq "$runs" ]
