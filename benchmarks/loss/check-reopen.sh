#!/usr/bin/env bash
# The output's disturbances end to end with the real programs, through measure-loss.sh: the sound
# card closed for 0.5 s (the private JACK server stopped), and GPS mode switched on and, a minute
# later, off (each switch reopens the sound card), each followed by 60 s of recording. Fails unless
# every 1 s mean of the pilot stays within 19,000 +-2 Hz and the output buffer is back at its
# target within 10 s of each disturbance. About four minutes; too slow for the test suite.
#
#   benchmarks/loss/check-reopen.sh BUILD-DIR
#
# Environment as for measure-loss.sh (ZOZ_LOSS_SERVER, ZOZ_LOSS_PORT, ZOZ_LOSS_WEB_PORT,
# ZOZ_LOSS_OUT, ZOZ_LOSS_REALTIME: 1 where the system permits real-time scheduling, unless set).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
# Real-time scheduling for the sound server where the system permits it: a transmitter site runs
# it so, and on a busy machine lost callbacks would otherwise keep adding to the buffer.
if [ -z "${ZOZ_LOSS_REALTIME:-}" ] && chrt -f 10 true 2>/dev/null; then
    export ZOZ_LOSS_REALTIME=1
fi
echo "real-time sound server: ${ZOZ_LOSS_REALTIME:-0}"
failed=0
echo "== sound card closed for 0.5 s"
ZOZ_LOSS_FREEZE=10:0.5 bash "$here/measure-loss.sh" "$build" card-closed 70 || failed=1
echo "== GPS mode on, and off a minute later"
ZOZ_LOSS_EVENTS=1 ZOZ_LOSS_GPS=10:70 bash "$here/measure-loss.sh" "$build" gps-on-off 130 || failed=1
[ "$failed" -eq 0 ] && echo "== all disturbances within tolerance" || echo "== FAILED"
exit "$failed"
