#!/usr/bin/env bash
# The decoder beside a station's JACK server that misbehaves, measured with the real programs: a
# real-time JACK dummy server of the script's own (192 kHz, 4,096-frame periods, as a station runs
# one), zozuzori-decoder playing a stream of zozuzori-testsend on it, and JACK clients of the
# script's own (station-client.c, built here: a recorder's client counting the periods the server
# misses, a program's client with input ports). Too long for the test suite. Run it as root inside
# namespaces of its own (it makes them itself when it can), so that its /dev/shm (JACK's files) and
# its ports meet nobody's:
#
#   benchmarks/soundserver/measure-soundserver.sh BUILD-DIR CASE [ARGUMENTS]
#
# Cases:
#   freeze SECONDS    the server frozen (SIGSTOP) for SECONDS while the decoder plays, then thawed
#                     (SIGCONT): the periods the server misses in the 10 s from the first second
#                     after the thaw (counted by a client on the server from before the freeze; the
#                     server's log tells which of them it missed on the decoder's account), and
#                     20 s after it the decoder's clients on the server (what the server maps, and
#                     jack_lsp); then the server killed (SIGKILL) and started again 8 s later: how
#                     soon after the server first answers (a client waiting for it) a port of the
#                     decoder feeds system:playback_1
#   rejoin            the FM output chosen on a JACK client "txlink"; the server killed (the client
#                     with it) and started again 8 s later; "txlink" joins it 4 s after that: how
#                     soon both sound-card lists offer it and the FM output feeds it again (seen by a
#                     client on the server from before it joins)
#   arrivals N PERIOD a client joins and leaves N times, PERIOD seconds each way, while the FM
#                     output plays: the decoder's resident memory after the 10th and after the last
#   requests SECONDS  the server frozen for SECONDS while the decoder plays; during the freeze a
#                     GPS mode change (at 8 s) and a card change (at 12 s) through the JSON API,
#                     and every 2 s a page of each interface, a JSON read and the control socket's
#                     "status": the longest answer of each, the changes' own answers, the copies of
#                     the sound-card library given up, and whether the decoder plays after the thaw
#
# Each prints its figures and ends with status 0 when the decoder kept to them (see each case's
# last line), 1 otherwise. Environment: ZOZ_SS_OUT (folder for logs, default /tmp/zoz-soundserver),
# ZOZ_SS_SERVER (the JACK server's name, default station).
set -uo pipefail
if [ "$(id -u)" = 0 ] && [ -z "${ZOZ_SS_NS:-}" ] && command -v unshare >/dev/null; then
    exec env ZOZ_SS_NS=1 unshare -m -n --propagation private bash -c \
        'mount -t tmpfs -o size=4g tmpfs /dev/shm && ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build folder}" && pwd)
case=${2:?case}
shift 2
out=${ZOZ_SS_OUT:-/tmp/zoz-soundserver}
server=${ZOZ_SS_SERVER:-station}
webPort=18080
rm -rf "$out"
mkdir -p "$out/home"
export JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1
cc -O2 -o "$out/station-client" "$here/station-client.c" -ljack || exit 1
client="$out/station-client"
decoder=$build/app/zozuzori-decoder
sender=$build/tools/zozuzori-testsend

now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc; }
log() { printf '%s %s\n' "$(date +%T.%3N)" "$*"; }

jackPid=""
startServer() {
    jackd -n "$server" -R -P 70 -d dummy -r 192000 -p 4096 >>"$out/jackd.log" 2>&1 &
    jackPid=$!
}
answers() { timeout 2 jack_lsp >/dev/null 2>&1; }
waitFor() { # SECONDS COMMAND...: true once COMMAND succeeds, polled every 20 ms
    local until=$(($(date +%s%N) + $1 * 1000000000))
    shift
    while [ "$(date +%s%N)" -lt "$until" ]; do
        "$@" && return 0
        sleep 0.02
    done
    return 1
}
decoderPid=""
startDecoder() {
    (cd "$out/home" && HOME="$out/home" ZOZUZORI_COMMON_DIR="$out/home" exec "$decoder" >"$out/decoder.log" 2>&1) &
    decoderPid=$!
}
senderPid=""
startSender() {
    "$sender" --seconds "$1" >"$out/sender.log" 2>&1 &
    senderPid=$!
}
feeds() { # PORT: an output port of the decoder feeds it
    jack_lsp -c "$1" 2>/dev/null | grep -qE '^   (PortAudio|Zozuzori-[0-9]+):out_[0-9]+$'
}
# The decoder's clients that the server has, by the files it maps (see JackServerWatch).
mappedClients() {
    grep -o "/dev/shm/jack_sem\.[0-9]*_${server}_[^ ]*$" "/proc/$jackPid/maps" 2>/dev/null \
        | sed "s|.*_${server}_||" | grep -E '^(PortAudio|Zozuzori)' | sort | tr '\n' ' '
}
listedClients() { jack_lsp 2>/dev/null | sed 's/:.*//' | sort -u | grep -E '^(PortAudio|Zozuzori)' | tr '\n' ' '; }
missedBetween() { # FROM TO: the periods the xrun log counts between the two wall-clock times
    awk -v from="$1" -v to="$2" '$1 >= from && $1 < to' "$out/xruns.log" | wc -l
}
processorWait() { # PID: the nanoseconds its threads waited for a processor so far
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{sum += $2} END {printf "%.0f\n", sum}'
}
rss_kB() { awk '/^VmRSS:/ {print $2}' "/proc/$decoderPid/status"; }
memory() { # the resident memory in kB: all of it, private, mapped files, shared memory; and threads
    awk '/^(VmRSS|RssAnon|RssFile|RssShmem|Threads):/ {printf "%s %s  ", $1, $2}' "/proc/$decoderPid/status"
}
writeSettings() { # extra lines for the settings file
    {
        printf '[Web interface]\r\nPort=%s\r\nWhitelist=127.0.0.1\r\n' "$webPort"
        printf '%s' "$1"
    } >"$out/home/zozuzori-decoder.ini"
}
page() { curl -s -m 10 -o /dev/null -w '%{http_code} %{time_total}' "http://127.0.0.1:$webPort$1"; }
offered() { # DEVICE PAGE WIDGET: the page's list offers DEVICE
    curl -s -m 5 "http://127.0.0.1:$webPort$2" | grep -o "$3.*" | sed "s/') .*//" | grep -qF ">$1</option>"
}
controlStatus() { # seconds the control socket took to answer "status" (10 when it did not)
    python3 - "$out/home/zozuzori-decoder.sock" <<'EOF'
import socket, sys, time
start = time.monotonic()
try:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(sys.argv[1])
    s.sendall(b"status\n")
    reply = b""
    while not reply.endswith(b"\n"):
        chunk = s.recv(256)
        if not chunk:
            break
        reply += chunk
    print("%.3f %s" % (time.monotonic() - start, reply.decode().strip()))
except Exception as e:
    print("10.000 failed: %s" % e)
EOF
}
cleanUp() {
    [ -n "$senderPid" ] && kill "$senderPid" 2>/dev/null
    if [ -n "$decoderPid" ] && kill -0 "$decoderPid" 2>/dev/null; then
        kill "$decoderPid"
        wait "$decoderPid" 2>/dev/null
        log "decoder ended with status $?"
    fi
    [ -n "$jackPid" ] && kill -CONT "$jackPid" 2>/dev/null && kill "$jackPid" 2>/dev/null
    wait 2>/dev/null
}
trap cleanUp EXIT
alive() {
    if kill -0 "$decoderPid" 2>/dev/null; then
        echo alive
    else
        wait "$decoderPid"
        echo "ended with status $?"
    fi
}
failed=0
judge() { # DESCRIPTION CONDITION...
    local what=$1
    shift
    if "$@"; then log "ok: $what"; else
        log "FAILED: $what"
        failed=1
    fi
}
le() { [ "$(echo "$1 <= $2" | bc)" = 1 ]; }

# The server, the decoder playing the sender's stream (for SECONDS, 900 unless given), and the
# decoder's feed to the transmitter.
playing() {
    startServer
    waitFor 10 answers || { log "the server did not start"; exit 1; }
    startDecoder
    startSender "${1:-900}"
    waitFor 30 feeds system:playback_1 || { log "the decoder did not feed system:playback_1"; exit 1; }
    sleep 3
}

case $case in
freeze)
    seconds=${1:?seconds}
    playing "$((seconds + 300))"
    # On the server from before the freeze to its end, so that no client joins the server in the
    # windows measured (an arrival has the decoder list the devices beside its stream).
    "$client" xrunlog >"$out/xruns.log" 2>&1 &
    sleep 5
    from=$(now)
    sleep 5
    before=$(missedBetween "$from" "$(now)")
    log "periods the server missed in 5 s before the freeze: $before"
    kill -STOP "$jackPid"
    log "server frozen for $seconds s"
    sleep "$seconds"
    kill -CONT "$jackPid"
    thawed=$(now)
    sleep 1
    from=$(now)
    serverLogAt=$(stat -c %s "$out/jackd.log")
    waitFrom=$(processorWait "$decoderPid")
    sleep 10
    xruns=$(missedBetween "$from" "$(now)")
    waited=$(echo "($(processorWait "$decoderPid") - $waitFrom) / 1000000000" | bc -l)
    decoderMissed=$(tail -c +$((serverLogAt + 1)) "$out/jackd.log" \
        | grep -cE 'JackEngine::XRun: client = (PortAudio|Zozuzori)[^ ]* was not finished')
    log "periods the server missed in the 10 s from the first second after the thaw: $xruns" \
        "($decoderMissed on the decoder's account; its threads waited $(printf %.3f "$waited") s for a processor)"
    sleep "$(echo "20 - $(since "$thawed")" | bc)"
    mapped=$(mappedClients)
    listed=$(listedClients)
    log "20 s after the thaw the server has the decoder's clients: [$mapped]; jack_lsp lists: [$listed]"
    judge "no period missed after the thaw" [ "$xruns" = 0 ]
    judge "no period missed on the decoder's account after the thaw" [ "$decoderMissed" = 0 ]
    judge "one client of the decoder" [ "$(echo "$mapped" | wc -w)" = 1 -a "$(echo "$listed" | wc -w)" = 1 ]
    kill -KILL "$jackPid"
    log "server killed"
    sleep 8
    log "decoder: $(alive)"
    "$client" feed system:playback_1 30 >"$out/feed.out" 2>&1 &
    startServer
    waitFor 40 grep -q '^fed' "$out/feed.out"
    answered=$(awk '/^answered/ {print $2}' "$out/feed.out")
    fedAt=$(awk '/^fed/ {print $2}' "$out/feed.out")
    fed=$(echo "${fedAt:-999999999999} - $answered" | bc)
    log "server started again: fed ${fed} s after the server first answered; decoder: $(alive)"
    judge "fed within 2 s of the server's first answer" le "$fed" 2
    judge "the decoder is alive" kill -0 "$decoderPid"
    echo "given up: $(grep -c 'given up and started afresh' "$out/decoder.log"); fresh copies: $(grep -c 'Starting a fresh copy' "$out/decoder.log")"
    ;;
rejoin)
    writeSettings $'[FM output sound card]\r\nDevice ID=txlink (JACK Audio Connection Kit)\r\n'
    startServer
    waitFor 10 answers || exit 1
    "$client" join txlink >"$out/txlink.out" 2>&1 &
    txlink=$!
    waitFor 10 grep -q joined "$out/txlink.out"
    startDecoder
    startSender 600
    waitFor 30 feeds txlink:in_1 || { log "the decoder did not feed txlink"; exit 1; }
    sleep 3
    kill -KILL "$jackPid"
    kill "$txlink"
    log "server (and txlink) killed"
    sleep 8
    startServer
    waitFor 10 answers
    log "server started again"
    waitFor 10 feeds system:playback_1 && log "the FM output plays the default output meanwhile"
    # On the server before txlink joins (its own arrival listed by then).
    "$client" feed txlink:in_1 60 >"$out/feed.out" 2>&1 &
    sleep 4
    "$client" join txlink >"$out/txlink.out" 2>&1 &
    txlink=$!
    joined=$(now)
    log "txlink joins"
    both() { offered "txlink (JACK Audio Connection Kit)" /right/10191 "WidgetEnum(9048, '" \
        && offered "txlink (JACK Audio Connection Kit)" /right/11495 "WidgetEnum(6673, '"; }
    waitFor 15 both
    offeredAfter=$(since "$joined")
    waitFor 15 grep -q '^fed' "$out/feed.out"
    fedAt=$(awk '/^fed/ {print $2}' "$out/feed.out")
    fedAfter=$(echo "${fedAt:-999999999999} - $joined" | bc)
    log "offered by both lists ${offeredAfter} s and fed ${fedAfter} s after it joined"
    judge "offered within 2 s" le "$offeredAfter" 2
    judge "fed within 2 s" le "$fedAfter" 2
    kill "$txlink"
    ;;
arrivals)
    count=${1:?count}
    period=${2:?period}
    # The stream flows throughout: a decoder without a stream is another program.
    playing "$(echo "$count * 2 * $period + 300" | bc | cut -d. -f1)"
    "$client" arrivals "$count" "$period" visitor >"$out/arrivals.out" 2>&1 &
    arrivals=$!
    waitFor 60 grep -qx 11 "$out/arrivals.out"
    sleep 2
    first=$(rss_kB)
    log "resident memory after 10 arrivals: $first kB ($(memory))"
    step=$((count / 10))
    for ((n = step; n < count; n += step)); do
        waitFor 36000 grep -qx "$n" "$out/arrivals.out"
        log "after $n arrivals: $(memory)"
    done
    wait "$arrivals"
    sleep 5
    last=$(rss_kB)
    log "after $count arrivals: $(memory)"
    told=$(grep -c 'Joined the sound server: visitor' "$out/decoder.log")
    log "resident memory after $count arrivals: $last kB ($((last - first)) kB more; $told arrivals told)"
    judge "at most 2 MiB more" [ $((last - first)) -le 2048 ]
    judge "the FM output still feeds system:playback_1" feeds system:playback_1
    ;;
requests)
    seconds=${1:?seconds}
    writeSettings ""
    playing "$((seconds + 300))"
    longest() { # FILE: the longest time (the first field) of its lines
        sort -g -k1 "$1" | tail -1 | cut -d' ' -f1
    }
    probe() { # one look at each interface; each time taken into its file
        page / | awk '{print $2, $1}' >>"$out/app-page.times"
        page /right/10191 | awk '{print $2, $1}' >>"$out/classic-page.times"
        page "/json-1/%7B%229048%22:%7B%7D%7D" | awk '{print $2, $1}' >>"$out/json-read.times"
        controlStatus >>"$out/control.times"
    }
    probe
    kill -STOP "$jackPid"
    frozen=$(now)
    log "server frozen for $seconds s"
    change() { # NAME JSON: the change's answer and how long it took
        local start reply encoded
        encoded=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$2")
        start=$(now)
        reply=$(curl -s -m 30 "http://127.0.0.1:$webPort/json-1/$encoded")
        echo "$(since "$start") s: $reply" >"$out/$1.reply"
    }
    gpsDone=0
    cardDone=0
    while [ "$(echo "$(since "$frozen") < $seconds" | bc)" = 1 ]; do
        elapsed=$(since "$frozen")
        if [ "$gpsDone" = 0 ] && le 8 "$elapsed"; then
            change gps '{"6679":{"new_value":"1"}}' &
            gpsDone=1
        fi
        if [ "$cardDone" = 0 ] && le 12 "$elapsed"; then
            change card '{"9048":{"new_value":"system (JACK Audio Connection Kit)"}}' &
            cardDone=1
        fi
        probe
        sleep 2
    done
    kill -CONT "$jackPid"
    log "server thawed"
    for kind in app-page classic-page json-read control; do
        log "longest answer, $kind: $(longest "$out/$kind.times") s ($(wc -l <"$out/$kind.times") asked)"
    done
    log "GPS mode change answered after $(cat "$out/gps.reply" 2>/dev/null | cut -c1-300)"
    log "card change answered after $(cat "$out/card.reply" 2>/dev/null | cut -c1-300)"
    givenUp=$(grep -c 'given up and started afresh' "$out/decoder.log")
    log "library copies given up: $givenUp"
    waitFor 20 feeds system:playback_1
    log "after the thaw: fed $(feeds system:playback_1 && echo again || echo no more); GPS-locked output: $(grep -c 'Opening input device' "$out/decoder.log") input opened"
    jack_lsp -c >"$out/connections.txt" 2>&1
    for kind in app-page classic-page json-read control; do
        judge "$kind within 1 s" le "$(longest "$out/$kind.times")" 1
    done
    judge "at most one copy given up" [ "$givenUp" -le 1 ]
    judge "the decoder plays on" feeds system:playback_1
    ;;
*)
    echo "unknown case $case" >&2
    exit 2
    ;;
esac
exit "$failed"
