#!/usr/bin/env bash
# Measures how the decoder program rides out a faulty link: zozuzori-testsend sends its tones with
# the faults given after "--" into zozuzori-decoder, whose output is recorded from a private JACK
# dummy server at 192 kHz and analysed by zozuzori-lossmeter (mutes, pilot frequency, peak, and
# what waiting for the next reset packet explains).
#
#   benchmarks/loss/measure-loss.sh BUILD-DIR NAME SECONDS -- [testsend options]
#   benchmarks/loss/measure-loss.sh BUILD-DIR cases [SECONDS]
#
# The second form runs the damage and restart cases below, SECONDS (26) each, and prints one line
# per case: what was muted beside what the losses explain (data packets neither received nor
# rebuilt make the decoder wait for the next reset packet), the wrong signal (loud, and the quieter
# kind a packet decoded from damaged data leaves until the next reset packet), and the pilot's
# largest phase step and lowest level.
#
# Environment: ZOZ_LOSS_SERVER (JACK server name, default zoz-loss), ZOZ_LOSS_PORT (UDP port,
# default 8854), ZOZ_LOSS_WEB_PORT (the web interface's port, default 8080; both are written into
# the decoder's settings file), ZOZ_LOSS_OUT (folder for recordings and logs, default
# /tmp/zoz-loss), ZOZ_LOSS_K and ZOZ_LOSS_M (the recovery rows the sender uses, for the
# explanation), ZOZ_LOSS_FREEZE=AT:SECONDS (stops the private JACK server AT seconds into the
# recording for SECONDS, as a sound card closed for a while or a run of lost callbacks: the stream
# goes on arriving meanwhile), ZOZ_LOSS_GPS=ON:OFF (switches GPS mode on ON seconds into the
# recording and off again at OFF, through the web interface's JSON API, as an operator does; each
# switch reopens the sound card). With either, the run ends with a verdict and fails (exit status
# 1) when a 1 s mean of the pilot after the first second is more than 2 Hz off 19 kHz or missing
# (beyond the second or two a reopen's gap may cost), or when the output buffer's 1 s mean is not
# back within 10 ms of its target (the decoder's log says when it left and when it was back)
# within 10 s of a disturbance. ZOZ_LOSS_REALTIME=1 runs the private JACK server (and with it the
# decoder's and the recorder's audio threads) with real-time scheduling, as at a transmitter site;
# without it a loaded machine loses callbacks of its own, each a small surplus to step away.
# ZOZ_LOSS_EVENTS=1 and ZOZ_LOSS_EVERY_SECOND=1 make the loss meter list every mute and every
# second's pilot mean. ZOZ_LOSS_DELAY=SECONDS sets the decoder's delay (1 s by default).
# ZOZ_LOSS_SEND_AFTER=SECONDS starts the sender that long after the recorder, instead of 2 s before
# it, and lets it send SECONDS - ZOZ_LOSS_SEND_AFTER - 3 seconds of stream: the recording then
# holds the stream's start and its end.
# ZOZ_LOSS_PERIOD=FRAMES sets the private JACK server's period (the server's default, 1,024).
# ZOZ_LOSS_CORE=N runs the JACK server, the decoder and the recorder on core N alone, and
# ZOZ_LOSS_BUSY=1 with it keeps that core busy with a loop of its own meanwhile, as another
# program on the same core would. Too slow for the test suite; the library-level tests cover the same
# behaviour, and check-reopen.sh runs the disturbance cases.
set -euo pipefail
if [ "${2:-}" = cases ]; then
    seconds=${3:-26}
    # name, k, m, testsend options. Recovery k = 4, m = 2 and the default reset interval (96). The
    # damaged first rows come with 3 % loss, so that the blocks need their other row.
    cases=(
        "first-row-truncated 4 2 --truncate 1 --first-row-only --drop 0.03"
        "first-row-mangled 4 2 --mangle 1 --first-row-only --drop 0.03"
        "truncate-5 4 2 --truncate 0.05"
        "truncate-10 4 2 --truncate 0.10"
        "truncate-10-seed-2 4 2 --truncate 0.10 --seed 2"
        "truncate-10-seed-3 4 2 --truncate 0.10 --seed 3"
        "mangle-5 4 2 --mangle 0.05"
        "mangle-10 4 2 --mangle 0.10"
        "flip-2 4 2 --flip 0.02"
        "flip-any-2 4 2 --flip-any 0.02"
        "restart-back-5s 0 0 --restart-at 10 --restart-shift -5"
        "restart-ahead-10s 0 0 --restart-at 10 --restart-shift 10"
        "restart-across-wrap 0 0 --restart-at 10 --restart-to 4294900000"
    )
    summary=()
    for c in "${cases[@]}"; do
        read -r name k m options <<<"$c"
        echo "== $name: k $k, m $m, $options"
        args=(--k "$k" --m "$m")
        [ "$k" = 0 ] && args=()
        # A server of its own per case: one that is still going away would meet the next case.
        # shellcheck disable=SC2086 # the options are words
        ZOZ_LOSS_SERVER=${ZOZ_LOSS_SERVER:-zoz-loss}-$name ZOZ_LOSS_K=$k ZOZ_LOSS_M=$m \
            bash "$0" "$1" "$name" "$seconds" -- "${args[@]}" $options || echo "== $name failed"
        r=${ZOZ_LOSS_OUT:-/tmp/zoz-loss}/$name/result.txt
        [ -f "$r" ] || continue
        muted=$(sed -nE 's/^muted: ([0-9.]+) %.*/\1/p' "$r")
        explained=$(sed -nE 's/.*explains ([0-9.]+) % muted.*/\1/p' "$r")
        wrong=$(sed -nE 's/^wrong signal above -10 dBFS: ([0-9.]+) s of ([0-9.]+) s.*longest ([0-9.]+) s.*/\1 s of \2 s (longest \3 s)/p' "$r")
        quiet=$(sed -nE 's/^wrong signal below that.*: ([0-9.]+) s of [0-9.]+ s in ([0-9]+) runs, longest ([0-9.]+) s$/\1 s in \2 runs (longest \3 s)/p' "$r")
        pilot=$(sed -nE 's/^pilot phase: largest step between 2 ms blocks ([0-9.]+) degrees.*level ([-+0-9.]+) dB.*/\1 deg, lowest \2 dB/p' "$r")
        summary+=("$(printf '%-22s muted %6s %% (explained %6s %%)  wrong signal %-28s below -10 dBFS %-28s pilot step %s' \
            "$name" "$muted" "${explained:--}" "$wrong" "$quiet" "$pilot")")
    done
    echo "== summary"
    printf '%s\n' "${summary[@]}"
    exit 0
fi
# The decoder listens on its fixed port: as root, run in a network namespace of our own so that
# no other decoder on the machine meets this stream.
if [ "$(id -u)" = 0 ] && [ -z "${ZOZ_LOSS_NETNS:-}" ] && command -v unshare >/dev/null; then
    exec env ZOZ_LOSS_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
build=$(cd "$1" && pwd)
name=$2
seconds=$3
shift 3
[ "${1:-}" = "--" ] && shift
server=${ZOZ_LOSS_SERVER:-zoz-loss}
port=${ZOZ_LOSS_PORT:-8854}
web_port=${ZOZ_LOSS_WEB_PORT:-8080}
out=${ZOZ_LOSS_OUT:-/tmp/zoz-loss}/$name
rm -rf "$out"
mkdir -p "$out/home"
printf '[Web interface]\r\nPort=%s\r\nWhitelist=127.0.0.1\r\n[Zeltra Zozuzori Decoder]\r\nZeltra Zozuzori Port=%s\r\n' \
    "$web_port" "$port" >"$out/home/zozuzori-decoder.ini"
[ -n "${ZOZ_LOSS_DELAY:-}" ] && printf 'Delay=%s\r\n' "$ZOZ_LOSS_DELAY" >>"$out/home/zozuzori-decoder.ini"
# The programs of the output's road on one core (and a loop beside them on it), or anywhere.
pin=()
[ -n "${ZOZ_LOSS_CORE:-}" ] && pin=(taskset -c "$ZOZ_LOSS_CORE")
export JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

jackpid=
if ! timeout 5 jack_lsp >/dev/null 2>&1; then
    realtime=--no-realtime
    [ "${ZOZ_LOSS_REALTIME:-0}" = 1 ] && realtime=--realtime
    "${pin[@]}" jackd "$realtime" -n "$server" -d dummy -r 192000 -p "${ZOZ_LOSS_PERIOD:-1024}" >"$out/jackd.log" 2>&1 &
    jackpid=$!
    pids+=($!)
    for _ in $(seq 50); do timeout 5 jack_lsp >/dev/null 2>&1 && break; sleep 0.2; done
fi

before=$(timeout 5 jack_lsp)
if [ -n "${ZOZ_LOSS_CORE:-}" ] && [ "${ZOZ_LOSS_BUSY:-0}" = 1 ]; then
    "${pin[@]}" sh -c 'while :; do :; done' &
    pids+=($!)
fi
HOME=$out/home ZOZUZORI_COMMON_DIR=$out/home "${pin[@]}" "$build/app/zozuzori-decoder" >"$out/decoder.log" 2>&1 &
decoder=$!
pids+=($decoder)
portname=
for _ in $(seq 100); do
    portname=$(comm -13 <(echo "$before" | sort) <(timeout 5 jack_lsp | sort) | grep ':out_0$' | head -1 || true)
    [ -n "$portname" ] && break
    sleep 0.2
done
[ -n "$portname" ] || { echo "the decoder registered no JACK port"; cat "$out/decoder.log"; exit 1; }

send() {
    local length=$1
    shift
    "$build/tools/zozuzori-testsend" --port "$port" --seconds "$length" --log "$out/sender.log" "$@" \
        >"$out/sender.out" 2>&1
}
if [ -z "${ZOZ_LOSS_SEND_AFTER:-}" ]; then
    send $((seconds + 6)) "$@" &
    pids+=($!)
    sleep 2
fi
# Each disturbance's end, as seconds since the epoch, one a line: the buffer's return is timed
# from there.
: >"$out/disturbances"
recording_start=$(date +%s.%N)
if [ -n "${ZOZ_LOSS_FREEZE:-}" ]; then
    [ -n "$jackpid" ] || { echo "ZOZ_LOSS_FREEZE needs the script's own JACK server"; exit 1; }
    (
        sleep "${ZOZ_LOSS_FREEZE%%:*}"
        kill -STOP "$jackpid"
        sleep "${ZOZ_LOSS_FREEZE##*:}"
        kill -CONT "$jackpid"
        echo "$(date +%s.%N) sound server frozen for ${ZOZ_LOSS_FREEZE##*:} s" >>"$out/disturbances"
    ) &
    pids+=($!)
fi
# GPS mode (parameter 6679, "Enable GPS synchronization") set through the JSON API.
set_gps() {
    local reply
    reply=$(curl -s --max-time 10 -g "http://127.0.0.1:$web_port/json-1/%7B%226679%22:%7B%22new_value%22:%22$1%22%7D%7D")
    echo "$(date +%s.%N) GPS mode set to $1" >>"$out/disturbances"
    echo "$reply" >>"$out/web.out"
}
if [ -n "${ZOZ_LOSS_GPS:-}" ]; then
    (
        sleep "${ZOZ_LOSS_GPS%%:*}"
        set_gps 1
        sleep "$(awk -v on="${ZOZ_LOSS_GPS%%:*}" -v off="${ZOZ_LOSS_GPS##*:}" 'BEGIN { print off - on }')"
        set_gps 0
    ) &
    pids+=($!)
fi
# A large recorder buffer: on a loaded machine jack_rec's disk thread falls behind, and its
# overruns write garbage into the file that looks like a broken output.
"${pin[@]}" jack_rec -f "$out/mpx.wav" -d "$seconds" -b 32 -B 4194304 "$portname" >"$out/rec.out" 2>&1 &
recorder=$!
pids+=($recorder)
if [ -n "${ZOZ_LOSS_SEND_AFTER:-}" ]; then
    (
        sleep "$ZOZ_LOSS_SEND_AFTER"
        send "$(awk -v s="$seconds" -v a="$ZOZ_LOSS_SEND_AFTER" 'BEGIN { print s - a - 3 }')" "$@"
    ) &
    pids+=($!)
fi
# A sound card opened anew (GPS mode switched) registers a new port, which the server connects to
# its playback ports but not to the recorder: the recorder follows whatever feeds the first
# playback port, as the transmitter does.
while kill -0 "$recorder" 2>/dev/null; do
    connections=$(timeout 5 jack_lsp -c 2>/dev/null || true)
    feeds=$(echo "$connections" | awk '/^[^ ]/ { port = $0; next } port == "system:playback_1" { print $1 }')
    recorded=$(echo "$connections" | awk '/^[^ ]/ { port = $0; next } port == "jackrec:input1" { print $1 }')
    for feed in $feeds; do
        if ! grep -qxF "$feed" <<<"$recorded"; then
            timeout 5 jack_connect "$feed" jackrec:input1 2>/dev/null \
                && echo "$(date +%s.%N) recorder connected to $feed" >>"$out/connections" || true
        fi
    done
    sleep 0.05
done
wait "$recorder" || true
recording_end=$(date +%s.%N)
if grep -q overrun "$out/rec.out"; then
    echo "RECORDING INVALID: $(head -1 "$out/rec.out")"
fi
"$build/tools/zozuzori-lossmeter" "$out/mpx.wav" "$out/sender.log" "${ZOZ_LOSS_K:-0}" "${ZOZ_LOSS_M:-0}" \
    | tee "$out/result.txt"
echo "decoder log lines: $(wc -l <"$out/decoder.log"); warnings by text:"
sed -E 's/[0-9]+/N/g' "$out/decoder.log" | grep -iE 'warning|error|critical|info' | sort | uniq -c | sort -rn | head -12

[ -n "${ZOZ_LOSS_FREEZE:-}${ZOZ_LOSS_GPS:-}" ] || exit 0
# The verdict. The pilot: every 1 s mean after the first second within 2 Hz of 19 kHz.
failed=0
worst=$(sed -nE 's/^pilot 1 s means after the first second: largest deviation ([-+0-9.]+) Hz.*/\1/p' "$out/result.txt")
without=$(sed -nE 's/^pilot 1 s means after the first second: .*, ([0-9]+) seconds without a mean$/\1/p' "$out/result.txt")
if [ -z "$worst" ] || awk -v w="$worst" 'BEGIN { exit !(w > 2 || w < -2) }'; then
    echo "FAIL: pilot 1 s means off by ${worst:-?} Hz (allowed 2 Hz)"
    failed=1
else
    echo "pass: pilot 1 s means within ${worst} Hz of 19 kHz"
fi
# A sound card opened anew plays nothing while it is closed (and the recorder joins its new port
# a little later): each reopen may cost the pilot's mean of the second or two it falls in.
reopens=$(grep -c 'GPS mode set' "$out/disturbances" || true)
if [ -z "$without" ] || [ "$without" -gt $((2 * reopens)) ]; then
    echo "FAIL: ${without:-?} seconds without the pilot for half the second or more ($reopens reopens)"
    failed=1
elif [ "$without" -gt 0 ]; then
    echo "pass: $without seconds without the pilot for half the second or more, around $reopens reopens"
fi
# The buffer: the decoder's console lines with their local time stamps.
grep -E 'Output buffer (.* off its target|back at its target|shortened by|lengthened by)' "$out/decoder.log" \
    >"$out/buffer.log" || true
# Each line as "SECONDS-SINCE-EPOCH TEXT".
while read -r day time rest; do
    echo "$(date -d "$day $time" +%s.%N) $rest"
done <"$out/buffer.log" >"$out/buffer.times"
# Per disturbance: the first time the buffer was back at its target after it (a line saying so
# before the next disturbance; none needed when no line says it left). Then, for the record, the
# spells off the target in the whole run, whatever caused them, with the output underflows the
# decoder logged.
sort -n "$out/disturbances" | awk -v start="$recording_start" -v end="$recording_end" '
    NR == FNR { at[++n] = $1; $1 = ""; what[n] = substr($0, 2); next }
    { t[++m] = $1; back[m] = index($0, "back at its target") > 0; off[m] = index($0, "off its target") > 0 }
    END {
        failed = 0
        for (d = 1; d <= n; ++d) {
            limit = d < n ? at[d + 1] - 1 : end
            label = sprintf("%s at %.1f s", what[d], at[d] - start)
            left = 0; when = -1
            for (i = 1; i <= m && when < 0; ++i) {
                if (t[i] < at[d] - 1 || t[i] >= limit) continue
                if (off[i]) left = 1
                else if (back[i]) { left = 1; when = t[i] - at[d] }
            }
            if (!left) printf "pass: %s: the buffer never 10 ms off its target\n", label
            else if (when < 0 && limit - at[d] > 10) { printf "FAIL: %s: the buffer not back at its target\n", label; failed = 1 }
            else if (when < 0) printf "pass: %s: the buffer not back before the next disturbance %.1f s later\n", label, limit - at[d]
            else if (when > 10) { printf "FAIL: %s: the buffer back at its target only %.1f s later\n", label, when; failed = 1 }
            else printf "pass: %s: the buffer back at its target %.1f s later\n", label, when
        }
        spells = 0; longest = 0; since = -1
        for (i = 1; i <= m && t[i] <= end; ++i) {
            if (off[i] && since < 0) { since = t[i]; ++spells }
            else if (back[i] && since >= 0) { if (t[i] - since > longest) longest = t[i] - since; since = -1 }
        }
        if (since >= 0 && end - since > longest) longest = end - since
        # A spell is logged one whole second after it began.
        # Told, not judged: on a loaded machine lost callbacks keep adding surplus, and a spell
        # lasts while they come faster than the steps take it away.
        printf "%d spells off the target in the run, the longest %.1f s\n", spells, longest
        exit failed
    }' - "$out/buffer.times" || failed=1
echo "output underflows logged: $(sed -nE 's/.*Sound card: ([0-9]+) output underflows.*/\1/p' "$out/decoder.log" \
    | awk '{ n += $1 } END { print n + 0 }')"
sed 's/^/  /' "$out/buffer.log"
exit "$failed"
