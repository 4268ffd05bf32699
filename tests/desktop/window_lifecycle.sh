#!/usr/bin/env bash
# The console window's life cycle, run under Xvfb:
#   tests/desktop/window_lifecycle.sh BRIMAL_WINDOW_TEST X_WINDOW
# brimal-window-test runs with the mock camera and a page probe that reports,
# each second, the page's visibility and the rates of its animation frames,
# a 40 ms timer and a camera video's frame callbacks; its shut-down is held
# open for a few seconds, as a pending screenshot holds it.
#   - closing the window hides it (nothing on the screen) and the page keeps
#     its rates; a second launch shows it again, the page still live; through
#     both the web view keeps the drawing surface it was first given (a new
#     one each time left buffers of the old one behind);
#   - SIGTERM: the window is gone from the screen while the shut-down runs;
#   - a launch 0.3 s after SIGTERM, during that shut-down, ends with a
#     running console of its own; the first exits 0.
set -euo pipefail
brimal=$1
xwindow=$2
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY: run under xvfb-run" >&2; exit 1; }

. "$(dirname "$0")/window_test_lib.sh"
export BRIMAL_TEST_REPORT=$work/report BRIMAL_MOCK_CAMERA=1 BRIMAL_TEST_PROBE=1 BRIMAL_TEST_SHUTDOWN_HOLD_MS=4000
shots=${BRIMAL_WINDOW_SHOTS:-$work}

state() { "$xwindow" state Brimal; }
is_state() { [ "$(state)" = "$1" ]; }
# How many colours the screen shows inside the console's area.
colours() { import -window root "$1" && convert "$1" -crop 1240x780+0+0 +repage -format %k info:; }
# The probe lines after line $1 of the report, as JSON.
probes_after() { tail -n +"$(( $1 + 1 ))" "$work/report" | sed -n 's/^probe //p'; }
# Fails unless the last two probe reports after line $1 show a live page:
# visible, with video frames, animation frames and timers coming. The floors
# sit far below the rates (about 30, 60 and 25 a second) and far above a
# frozen page's (0, 0 and 1), so a loaded machine does not fail them.
live_after() {
  local lines
  lines=$(probes_after "$1" | tail -n 2)
  [ "$(printf '%s\n' "$lines" | grep -c .)" -eq 2 ] || return 1
  printf '%s\n' "$lines" | python3 -c '
import json, sys
for line in sys.stdin:
    p = json.loads(line)
    if p.get("visibility") != "visible" or p.get("video", 0) < 5 or p.get("frames", 0) < 10 or p.get("timers", 0) < 5:
        sys.exit(1)
'
}
report_lines() { wc -l <"$work/report"; }
realized() { grep -c '^realized view' "$work/report" || true; }

"$brimal" >"$work/console.out" 2>"$work/console.err" &
console=$!
pids+=("$console")
wait_for 600 grep -q '^mounted console' "$work/report" 2>/dev/null ||
  fail "the page never reported that it mounted: $(cat "$work/console.err")"
wait_for 300 live_after 0 || fail "the page never ran at its rates: $(probes_after 0 | tail -n 3)"
echo "shown: $(probes_after 0 | tail -n 1)"
is_state shown || fail "the window is not shown: $(state)"
surfaces=$(realized)
[ "$surfaces" -ge 1 ] || fail "the web view was never reported realized"

# Closing the window hides it; the page keeps its rates.
"$xwindow" close Brimal || fail "no window to close"
wait_for 100 is_state hidden || fail "closing did not hide the window: $(state)"
sleep 1
mark=$(report_lines)
sleep 3
live_after "$mark" || fail "the page slowed down or froze while the window was closed: $(probes_after "$mark")"
echo "closed: $(probes_after "$mark" | tail -n 1)"
n=$(colours "$shots/closed.png")
[ "$n" -le 1 ] || fail "something of the closed console is on the screen ($n colours)"
kill -0 "$console" || fail "the console ended when its window was closed"
[ "$(realized)" -eq "$surfaces" ] || fail "closing the window gave the web view a new drawing surface"

# A second launch shows it again; the page is still live.
"$brimal" >"$work/second.out" 2>"$work/second.err" || fail "second launch exited $?: $(cat "$work/second.err")"
wait_for 100 is_state shown || fail "the second launch did not show the window: $(state)"
sleep 1
n=$(colours "$shots/reshown.png")
[ "$n" -gt 2 ] || fail "the shown window is blank ($n colours)"
mark=$(report_lines)
sleep 3
live_after "$mark" || fail "the page is not live after the window came back: $(probes_after "$mark")"
echo "shown again: $(probes_after "$mark" | tail -n 1)"
[ "$(realized)" -eq "$surfaces" ] || fail "showing the window again gave the web view a new drawing surface"

# SIGTERM, and a new launch 0.3 s later while the shut-down is held open.
mounts=$(grep -c '^mounted console' "$work/report")
kill -TERM "$console"
sleep 0.3
"$brimal" >"$work/third.out" 2>"$work/third.err" &
third=$!
pids+=("$third")
wait_for 100 grep -q '^shutdown' "$work/report" || fail "the shut-down did not begin"
sleep 0.5
kill -0 "$console" 2>/dev/null || fail "the shut-down was not held open"
[ "$(state)" != shown ] || fail "the window is still on the screen during the shut-down"
n=$(colours "$shots/shutdown.png")
[ "$n" -le 1 ] || fail "the window is still on the screen during the shut-down ($n colours)"
echo "during the shut-down: window $(state), $n colour(s) on the screen"
kill -0 "$third" 2>/dev/null || fail "the launch during the shut-down ended: status $(wait "$third"; echo $?) $(cat "$work/third.err")"

status=0
wait_for 200 bash -c "! kill -0 $console 2>/dev/null" || fail "the console did not end after SIGTERM"
wait "$console" || status=$?
[ "$status" -eq 0 ] || fail "the console exited $status on SIGTERM: $(cat "$work/console.err")"
wait_for 600 bash -c "[ \$(grep -c '^mounted console' '$work/report') -gt $mounts ]" ||
  fail "the launch during the shut-down never started a console: $(cat "$work/third.err")"
wait_for 100 is_state shown || fail "the new console's window is not shown: $(state)"
echo "the launch during the shut-down runs the console"

kill -TERM "$third"
status=0
wait_for 200 bash -c "! kill -0 $third 2>/dev/null" || fail "the new console did not end after SIGTERM"
wait "$third" || status=$?
[ "$status" -eq 0 ] || fail "the new console exited $status: $(cat "$work/third.err")"
echo "ok"
