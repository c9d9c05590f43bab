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
# rebuilt make the decoder wait for the next reset packet), the wrong signal, and the pilot's
# largest phase step and lowest level.
#
# Environment: ZOZ_LOSS_SERVER (JACK server name, default zoz-loss), ZOZ_LOSS_PORT (UDP port,
# default 8854; the program's own default, since it reads no settings file at start), ZOZ_LOSS_OUT (folder for recordings and logs, default /tmp/zoz-loss), ZOZ_LOSS_K
# and ZOZ_LOSS_M (the recovery rows the sender uses, for the explanation), ZOZ_LOSS_FREEZE=AT:SECONDS
# (stops the private JACK server AT seconds into the recording for SECONDS, as a sound card closed
# for a while or a run of lost callbacks: the stream goes on arriving meanwhile). Too slow for the
# test suite; the library-level tests cover the same behaviour.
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
        "mangle-5 4 2 --mangle 0.05"
        "mangle-10 4 2 --mangle 0.10"
        "flip-2 4 2 --flip 0.02"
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
        pilot=$(sed -nE 's/^pilot phase: largest step between 2 ms blocks ([0-9.]+) degrees.*level ([-+0-9.]+) dB.*/\1 deg, lowest \2 dB/p' "$r")
        summary+=("$(printf '%-22s muted %6s %% (explained %6s %%)  wrong signal %-28s pilot step %s' \
            "$name" "$muted" "${explained:--}" "$wrong" "$pilot")")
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
out=${ZOZ_LOSS_OUT:-/tmp/zoz-loss}/$name
rm -rf "$out"
mkdir -p "$out/home"
export JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

jackpid=
if ! timeout 5 jack_lsp >/dev/null 2>&1; then
    jackd --no-realtime -n "$server" -d dummy -r 192000 >"$out/jackd.log" 2>&1 &
    jackpid=$!
    pids+=($!)
    for _ in $(seq 50); do timeout 5 jack_lsp >/dev/null 2>&1 && break; sleep 0.2; done
fi

before=$(timeout 5 jack_lsp)
HOME=$out/home ZOZUZORI_COMMON_DIR=$out/home "$build/app/zozuzori-decoder" >"$out/decoder.log" 2>&1 &
decoder=$!
pids+=($decoder)
portname=
for _ in $(seq 100); do
    portname=$(comm -13 <(echo "$before" | sort) <(timeout 5 jack_lsp | sort) | grep ':out_0$' | head -1 || true)
    [ -n "$portname" ] && break
    sleep 0.2
done
[ -n "$portname" ] || { echo "the decoder registered no JACK port"; cat "$out/decoder.log"; exit 1; }

"$build/tools/zozuzori-testsend" --port "$port" --seconds $((seconds + 6)) --log "$out/sender.log" "$@" \
    >"$out/sender.out" 2>&1 &
pids+=($!)
sleep 2
if [ -n "${ZOZ_LOSS_FREEZE:-}" ]; then
    [ -n "$jackpid" ] || { echo "ZOZ_LOSS_FREEZE needs the script's own JACK server"; exit 1; }
    (
        sleep "${ZOZ_LOSS_FREEZE%%:*}"
        kill -STOP "$jackpid"
        sleep "${ZOZ_LOSS_FREEZE##*:}"
        kill -CONT "$jackpid"
    ) &
    pids+=($!)
fi
# A large recorder buffer: on a loaded machine jack_rec's disk thread falls behind, and its
# overruns write garbage into the file that looks like a broken output.
jack_rec -f "$out/mpx.wav" -d "$seconds" -b 32 -B 4194304 "$portname" >"$out/rec.out" 2>&1
if grep -q overrun "$out/rec.out"; then
    echo "RECORDING INVALID: $(head -1 "$out/rec.out")"
fi
"$build/tools/zozuzori-lossmeter" "$out/mpx.wav" "$out/sender.log" "${ZOZ_LOSS_K:-0}" "${ZOZ_LOSS_M:-0}" \
    | tee "$out/result.txt"
echo "decoder log lines: $(wc -l <"$out/decoder.log"); warnings by text:"
sed -E 's/[0-9]+/N/g' "$out/decoder.log" | grep -iE 'warning|error|critical|info' | sort | uniq -c | sort -rn | head -12
