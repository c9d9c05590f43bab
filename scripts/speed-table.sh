#!/usr/bin/env bash
# The speed table of benchmarks/README.md: each case in a process of its own (a thread
# that once ran the erasure code's wide-vector routine would otherwise carry its state into the
# next case), pinned to one core, five repetitions, each case's figure as min / median / max
# over them. Per-core figures come from the process's CPU time, every thread counted. With
# several programs (a build before and after a change), each case runs in each program in turn,
# so that all meet the same load. The load average is printed before and after.
#   scripts/speed-table.sh [-c core] [-r repetitions] <zoz_benchmarks> [<zoz_benchmarks> ...]
set -euo pipefail
core=3
repetitions=5
while [ $# -gt 0 ]; do
  case $1 in
    -c) core=$2; shift 2 ;;
    -r) repetitions=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: $0 [-c core] [-r repetitions] <zoz_benchmarks> ..." >&2; exit 2; }
cases=(
  'decodeOnePacket/version:0/'
  'decodeOnePacket/version:1/'
  'decodeOnePacket/version:2/'
  'decodeOnePacket/version:3/kbit/s:400/'
  'decodeOnePacket/version:3/kbit/s:1000/'
  'decodeInBursts/version:3/kbit/s:400/idle_us:0/'
  'decodeInBursts/version:3/kbit/s:400/idle_us:5000/'
  'decodeInBursts/version:3/kbit/s:400/idle_us:50000/'
  'rebuildMpx/modulator8192:0/highTilt:0'
  'rebuildMpx/modulator8192:1/highTilt:0'
  'soundcardCallback/frames:1024/tilt:0/taps:0'
  'wholeChain/version:3/kbit/s:400/losses:0'
  'wholeChain/version:3/kbit/s:400/losses:1'
  'wholeChain/version:1/kbit/s:320/losses:0'
  'wholeChain/version:1/kbit/s:320/losses:1'
  'wholeChain/version:2/kbit/s:320/losses:0'
  'rebuildLostRows/k:4/m:2/lost:1/'
  'rebuildLostRows/k:20/m:4/lost:1/'
  'rebuildLostRows/k:50/m:8/lost:1/'
  'rebuildLostRows/k:100/m:16/lost:1/'
  'rebuildLostRows/k:100/m:16/lost:4/'
  'decodeAfterRebuild/version:3/kbit/s:400/rebuilt:0'
  'decodeAfterRebuild/version:3/kbit/s:400/rebuilt:1'
  'decodeAfterRebuild/version:1/kbit/s:320/rebuilt:0'
  'decodeAfterRebuild/version:1/kbit/s:320/rebuilt:1'
)
# The case's figure over its repetitions: multiples of real time, share of a core, or CPU time,
# with the bitrate its stream carries where it reports one.
summary='
import json, statistics, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") == "iteration"]
if not runs:
    sys.exit(1)
for key, unit in (("core_pct", "% of a core"), ("xRealTime", "x real time"), ("realtime_x", "x real time"),
                  ("cpu_time", runs[0].get("time_unit", ""))):
    if key in runs[0]:
        break
values = sorted(r[key] for r in runs)
name = runs[0]["run_name"]
text = "%s: %.4g / %.4g / %.4g %s" % (name, values[0], statistics.median(values), values[-1], unit)
if "kbit_s" in runs[0]:
    text += ", %.0f kbit/s carried" % statistics.median([r["kbit_s"] for r in runs])
print(text + " (min / median / max of %d)" % len(values))
'
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), core $core"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for c in "${cases[@]}"; do
  for bench in "$@"; do
    if taskset -c "$core" "$bench" --benchmark_filter="^$c" --benchmark_repetitions="$repetitions" \
      --benchmark_format=json >"$out" 2>/dev/null; then
      result=$(python3 -c "$summary" <"$out" || echo "$c: no result")
    else
      result="$c: no result"
    fi
    echo "$(basename "$bench"): $result"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
