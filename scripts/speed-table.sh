#!/usr/bin/env bash
# The speed figures of the README's benchmark table: each case in a process of its own (a thread
# that once ran the erasure code's wide-vector routine would otherwise carry its state into the
# next case), pinned to one core, five repetitions, medians only. Per-core figures come from the
# process's CPU time, every thread counted. With several programs (a build before and after a
# change), each case runs in each program in turn, so that all meet the same load.
#   scripts/speed-table.sh [-c core] <zoz_benchmarks> [<zoz_benchmarks> ...]
set -euo pipefail
core=3
if [ "${1-}" = -c ]; then
  core=$2
  shift 2
fi
[ $# -ge 1 ] || { echo "usage: $0 [-c core] <zoz_benchmarks> ..." >&2; exit 2; }
cases=(
  'decodeOnePacket/version:0/'
  'decodeOnePacket/version:1/'
  'decodeOnePacket/version:2/'
  'decodeOnePacket/version:3/kbit/s:400/'
  'decodeOnePacket/version:3/kbit/s:1000/'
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
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), core $core"
for c in "${cases[@]}"; do
  for bench in "$@"; do
    result=$(taskset -c "$core" "$bench" --benchmark_filter="^$c" --benchmark_repetitions=5 \
      --benchmark_report_aggregates_only=true 2>/dev/null | grep '_median' || echo "$c: no result")
    echo "$(basename "$bench"): $result"
  done
done
