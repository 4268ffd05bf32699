#!/usr/bin/env bash
# Window smoke test, run under Xvfb: tests/desktop/window_smoke.sh BRIMAL_WINDOW_TEST X_WINDOW
# (brimal-window-test is brimal with the test hooks; it writes "mounted console"
# to $BRIMAL_TEST_REPORT once the page has mounted)
#   - the console starts and its embedded page reports that it mounted;
#   - a screenshot of the window is not blank;
#   - with another window covering it, a second launch exits 0 and brings the
#     console to the front;
#   - the page's requests to the local API are served (none refused for its
#     origin);
#   - SIGTERM ends it with status 0 within the shutdown limits.
set -euo pipefail
brimal=$1
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY: run under xvfb-run" >&2; exit 1; }

. "$(dirname "$0")/window_test_lib.sh"
export BRIMAL_TEST_REPORT=$work/report BRIMAL_TEST_REQUESTS=$work/requests

"$brimal" >"$work/console.out" 2>"$work/console.err" &
console=$!
pids+=("$console")

wait_for 600 grep -q '^mounted ' "$work/report" 2>/dev/null ||
  fail "the page never reported that it mounted: $(cat "$work/console.err")"
echo "page mounted: $(grep -m 1 '^mounted ' "$work/report")"
sleep 1

# The window shows the page: not one flat colour, and the page's background.
import -window root "$work/shot.png"
colours=$(convert "$work/shot.png" -crop 1240x780+0+0 +repage -format %k info:)
[ "$colours" -gt 2 ] || fail "the window is blank ($colours colours)"
echo "screenshot: $colours colours; page background at (620,400): $(pixel_at "$work/shot.png" 620 400)"

# Cover the console with another window, then launch again.
convert -size 1280x800 xc:'#ff00ff' "$work/cover.png"
display -geometry 1280x800+0+0 "$work/cover.png" &
pids+=($!)
wait_for 100 bash -c "import -window root '$work/covered.png' && [ \"\$(convert '$work/covered.png' -format '%[fx:int(255*p{620,400}.g)]' info:)\" = 0 ]" ||
  fail "the covering window did not appear"

"$brimal" >"$work/second.out" 2>"$work/second.err" || fail "second launch exited $?: $(cat "$work/second.err")"
[ ! -s "$work/second.err" ] || fail "second launch wrote: $(cat "$work/second.err")"
kill -0 "$console" || fail "the console ended on a second launch"
wait_for 100 bash -c "import -window root '$work/front.png' && [ \"\$(convert '$work/front.png' -format '%[fx:int(255*p{620,400}.g)]' info:)\" != 0 ]" ||
  fail "the second launch did not bring the console to the front"
echo "second launch: console in front, $(pixel_at "$work/front.png" 620 400) at (620,400)"

wait_for 100 grep -q '^served app://main ' "$work/requests" 2>/dev/null || fail "no request of the page reached the API"
check_requests "$work/requests"

# SIGTERM: the console runs its shutdown and exits 0.
start=$(date +%s%N)
kill -TERM "$console"
status=0
wait_for 150 bash -c "! kill -0 $console 2>/dev/null" || fail "the console did not end within 15 s of SIGTERM"
wait "$console" || status=$?
[ "$status" -eq 0 ] || fail "the console exited $status on SIGTERM: $(cat "$work/console.err")"
echo "SIGTERM: exit 0 after $(( ($(date +%s%N) - start) / 1000000 )) ms"
[ -n "${BRIMAL_SMOKE_SHOT:-}" ] && cp "$work/shot.png" "$BRIMAL_SMOKE_SHOT"
echo "ok"
