#!/usr/bin/env bash
# What the running decoder costs: zozuzori-testsend streams into zozuzori-decoder, which plays into
# a JACK dummy server of this script's own at 192 kHz (1,024-frame periods). For each case the
# decoder is started afresh, the stream already flowing (as when the decoder restarts at a site);
# after a warm-up the script reads the decoder's CPU time (every thread, from /proc) over SECONDS of
# wall time and reports it as a share of one core, with its resident memory (all of it, and its
# own: without the sound server's shared memory, which the JACK library maps into every client)
# and thread count at the end of that window, and how often its threads were woken (voluntary
# context switches of all threads per second; the busiest threads of each case's first run are
# listed below the table with their share of a core, their wake-ups and the times they were
# preempted). From the launch on, a JACK client of the script's own (first-sound.c, built here
# against the JACK library) listens on the decoder's port: the table gives how long after the
# launch the port appeared, the output first sounded (not silence: the pilot, which starts with the
# stream's first block) and the programme first sounded (a sample above 0.3, louder than the
# pilot: a buffer length after the first block). A stream starts at a reset packet (the test
# sender sends one every 96 packets, about a second; the launch meets that cadence at a different
# point in each repetition), so the table also gives when the decoder took the first one (its log
# line) and how long after it the output sounded. Each case runs REPETITIONS times; the table gives
# min / median / max and the load average before and after. The decoder plans its FFTs from the
# build tree's measured wisdom (BUILD-DIR/fftw.wisdom) as the installed program does from its
# machine-wide copy.
#
#   benchmarks/program/measure-program.sh BUILD-DIR [SECONDS [REPETITIONS]]
#
# Cases: version 1 at 320 kbit/s and version 3 at 400 kbit/s, each clean and with 5 % random loss
# and recovery rows k = 4, m = 2. The decoder runs pinned to core ZOZ_PROG_CORE (default 3), the
# JACK server and the sender to core ZOZ_PROG_OTHER (default 2). Environment: ZOZ_PROG_SERVER (JACK
# server name, default zoz-program), ZOZ_PROG_PORT (UDP port, default 18854), ZOZ_PROG_WEB_PORT
# (the decoder's web port, default 18080), ZOZ_PROG_WARMUP (seconds before the window, default 5),
# ZOZ_PROG_OUT (folder for logs, default /tmp/zoz-program), ZOZ_PROG_CASES (a subset of the case
# names below, space-separated), ZOZ_PROG_PORT_MAX (the JACK server's port maximum, default 256).
# The JACK library locks the server's whole shared segment into every client, so the decoder's
# resident memory includes it: about 38 MiB plus 34 KiB a port (44.6 MiB at 256 ports, 103 MiB at
# the server's own default of 2,048). A server feeding one transmitter needs a handful of ports;
# the table's "own RSS" leaves the segment out whatever its size.
set -euo pipefail
# As root, run in a network namespace of our own so that no other decoder meets this stream.
if [ "$(id -u)" = 0 ] && [ -z "${ZOZ_PROG_NETNS:-}" ] && command -v unshare >/dev/null; then
    exec env ZOZ_PROG_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
build=$(cd "$1" && pwd)
seconds=${2:-60}
repetitions=${3:-3}
server=${ZOZ_PROG_SERVER:-zoz-program}
port=${ZOZ_PROG_PORT:-18854}
webPort=${ZOZ_PROG_WEB_PORT:-18080}
core=${ZOZ_PROG_CORE:-3}
other=${ZOZ_PROG_OTHER:-2}
warmup=${ZOZ_PROG_WARMUP:-5}
out=${ZOZ_PROG_OUT:-/tmp/zoz-program}
portMax=${ZOZ_PROG_PORT_MAX:-256}
rm -rf "$out"
mkdir -p "$out"
export JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1
ticks=$(getconf CLK_TCK)

declare -A caseArgs=(
    [v1-320]="--version 1 --bitrate 320"
    [v1-320-loss]="--version 1 --bitrate 320 --drop 0.05 --k 4 --m 2"
    [v3-400]="--version 3 --bitrate 400"
    [v3-400-loss]="--version 3 --bitrate 400 --drop 0.05 --k 4 --m 2"
)
cases=(${ZOZ_PROG_CASES:-v1-320 v1-320-loss v3-400 v3-400-loss})

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

cc -O2 -o "$out/first-sound" "$(dirname "$0")/first-sound.c" -ljack -lm

taskset -c "$other" jackd --no-realtime -n "$server" -p "$portMax" -d dummy -r 192000 -p 1024 >"$out/jackd.log" 2>&1 &
jackd=$!
pids+=($jackd)
for _ in $(seq 50); do timeout 5 jack_lsp >/dev/null 2>&1 && break; sleep 0.2; done

# utime + stime of every thread of the process, in clock ticks.
cpuTicks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# One line per thread: "tid name voluntary involuntary cpu_ticks".
threadSnapshot() {
    local t
    for t in /proc/"$1"/task/*; do
        printf '%s %s %s %s\n' "${t##*/}" "$(tr ' ' _ <"$t/comm")" \
            "$(awk '$1 == "voluntary_ctxt_switches:" { v = $2 } $1 == "nonvoluntary_ctxt_switches:" { n = $2 } END { print v, n }' "$t/status")" \
            "$(awk '{ print $14 + $15 }' "$t/stat")"
    done 2>/dev/null | sort
}
statusField() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

# One run: prints "cpu_pct rss_mib own_rss_mib threads port_seconds wakeups_per_s sound_seconds programme_seconds
# reset_seconds sound_after_reset_seconds" (-1: not seen); the per-thread figures go to $home/threads.txt.
run() {
    local name=$1 rep=$2 home="$out/$1-$2"
    mkdir -p "$home"
    printf '[Web interface]\r\nPort=%s\r\nWhitelist=127.0.0.1\r\n[Zeltra Zozuzori Decoder]\r\nZeltra Zozuzori Port=%s\r\n' \
        "$webPort" "$port" >"$home/zozuzori-decoder.ini"
    if [ -f "$build/fftw.wisdom" ]; then cp "$build/fftw.wisdom" "$home/"; fi
    # The stream flows before the decoder starts, as when it restarts at a site; the first-sound
    # client waits for its port from before the launch.
    # shellcheck disable=SC2086
    taskset -c "$other" "$build/tools/zozuzori-testsend" --port "$port" --varied \
        --seconds $((warmup + seconds + 40)) ${caseArgs[$name]} >"$home/sender.out" 2>&1 &
    local sender=$!
    pids+=($sender)
    # The launch meets the sender's reset cadence at a different point in each repetition.
    sleep "$(awk -v r="$rep" 'BEGIN { print 1 + 0.34 * ((r - 1) % 3) }')"
    taskset -c "$other" "$out/first-sound" ':out_0' 0.3 30 >"$home/first-sound.out" 2>"$home/first-sound.err" &
    local listener=$!
    pids+=($listener)
    sleep 0.5
    local launched
    launched=$(date +%s.%N)
    HOME=$home ZOZUZORI_COMMON_DIR=$home taskset -c "$core" "$build/app/zozuzori-decoder" >"$home/decoder.log" 2>&1 &
    local decoder=$!
    pids+=($decoder)
    wait "$listener" || true
    local found connected sound programme reset
    read -r found connected sound programme <"$home/first-sound.out" || true
    # The decoder starts a stream at its next reset packet (the test sender sends one every 96
    # packets, about a second): the wall-clock time of its log line, to the millisecond.
    reset=$(grep -m1 'Stream reset - Resuming playback' "$home/decoder.log" | cut -c1-23 || true)
    reset=$([ -n "$reset" ] && date -d "$reset" +%s.%N || echo 0)
    if [ -z "$found" ] || [ "$found" = 0.0000 ]; then
        echo "the decoder registered no JACK port" >&2
        cat "$home/decoder.log" "$home/first-sound.err" >&2
        exit 1
    fi
    sleep "$warmup"
    local t0 c0 t1 c1
    threadSnapshot "$decoder" >"$home/threads0.txt"
    t0=$(date +%s.%N)
    c0=$(cpuTicks "$decoder")
    sleep "$seconds"
    t1=$(date +%s.%N)
    c1=$(cpuTicks "$decoder")
    threadSnapshot "$decoder" >"$home/threads1.txt"
    # Threads present at both ends: name, share of a core, wake-ups and preemptions per second.
    join "$home/threads0.txt" "$home/threads1.txt" | awk -v dt="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" \
        -v hz="$ticks" '{ printf "%s %.2f %.1f %.1f\n", $2, 100 * ($9 - $5) / hz / dt, ($7 - $3) / dt, ($8 - $4) / dt }' \
        | sort -k2,2gr -k3,3gr >"$home/threads.txt"
    local rss shared threads
    rss=$(statusField "$decoder" VmRSS)
    shared=$(statusField "$decoder" RssShmem)
    threads=$(statusField "$decoder" Threads)
    kill "$sender" "$decoder" 2>/dev/null || true
    wait "$sender" 2>/dev/null || true
    wait "$decoder" 2>/dev/null || true
    awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v hz="$ticks" -v rss="$rss" -v th="$threads" \
        -v l="$launched" -v r="$found" -v so="$sound" -v pr="$programme" -v re="$reset" -v sh="$shared" \
        -v w="$(awk '{ s += $3 } END { print s }' "$home/threads.txt")" \
        'function after(t) { return t > 0 ? t - l : -1 }
        BEGIN { printf "%.2f %.1f %.1f %d %.2f %.0f %.2f %.2f %.2f %.3f\n", 100 * (c1 - c0) / hz / (t1 - t0), rss / 1024,
            (rss - sh) / 1024, th, after(r), w, after(so), after(pr), after(re), (so > 0 && re > 0 ? so - re : -1) }'
}

# min / median / max of the numbers on stdin.
spread() { sort -g | awk '{ v[NR] = $1 } END { printf "%s / %s / %s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); decoder on core $core, JACK ($portMax ports) and sender on core $other;" \
    "${seconds} s windows after ${warmup} s, $repetitions repetitions;" \
    "FFT plans $([ -f "$build/fftw.wisdom" ] && echo "from $build/fftw.wisdom" || echo estimated)"
printf '%-12s | %-20s | %-20s | %-20s | %-10s | %-20s | %-20s | %-20s | %-20s | %-20s | %s\n' case "CPU % of a core" \
    "RSS MiB" "own RSS MiB" threads "JACK port after launch, s" "wake-ups/s" "first sound, s" "programme, s" \
    "first reset packet, s" "sound after it, s"
for name in "${cases[@]}"; do
    : >"$out/$name.txt"
    for rep in $(seq "$repetitions"); do
        run "$name" "$rep" >>"$out/$name.txt"
    done
    columns=()
    for f in 1 2 3 4 5 6 7 8 9 10; do columns+=("$(cut -d' ' -f$f "$out/$name.txt" | spread)"); done
    printf '%-12s | %-20s | %-20s | %-20s | %-10s | %-20s | %-20s | %-20s | %-20s | %-20s | %s\n' "$name" "${columns[@]}"
done
echo "busiest threads of each case's first run: % of a core, wake-ups/s, preemptions/s"
for name in "${cases[@]}"; do
    echo "$name: $(head -6 "$out/$name-1/threads.txt" | awk '{ printf "%s%s %s %% %s %s", (NR > 1 ? "; " : ""), $1, $2, $3, $4 }')"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
