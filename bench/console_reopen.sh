#!/usr/bin/env bash
# The console's memory over many closes and reopens of its window, run by hand
# in a private network namespace (the console listens on 127.0.0.1:9099):
#
#   unshare -n bash -c 'ip link set lo up; xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
#     bench/console_reopen.sh BUILD_DIR [cycles=100] [every=10] [program=brimal]'
#
# The console (BUILD_DIR/brimal, or with "window-test" as the fourth argument
# the window tests' program with the mock camera and its probe script, which
# keeps a camera video, animation frames and timers running in the page)
# starts and settles. Each cycle then closes the window as a window manager's
# close button does, waits until it is hidden, launches the program again (the
# second launch hands over to the running console, which shows its window)
# and waits until the window is shown. Before the first cycle and after every
# `every` cycles it prints the resident memory (VmRSS from /proc) of the
# console and of its web engine's web and network processes, and the number
# of the engine's shared memory buffers mapped in the console (the web
# process's drawing buffers among them); finally the same after a rest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { sed -n '2,19p' "$0" >&2; exit 2; }
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY: run under xvfb-run" >&2; exit 1; }
build=$(cd "$1" && pwd)
cycles=${2:-100}
every=${3:-10}
xwindow=$build/tests/desktop/brimal-x-window
case "${4:-brimal}" in
  brimal) brimal=$build/brimal ;;
  window-test)
    brimal=$build/tests/desktop/brimal-window-test
    export BRIMAL_MOCK_CAMERA=1 BRIMAL_TEST_PROBE=1 BRIMAL_TEST_REPORT=/dev/null
    ;;
  *) echo "program: brimal or window-test" >&2; exit 2 ;;
esac

. "$here/../tests/desktop/window_test_lib.sh"

state() { "$xwindow" state Brimal; }
is_state() { [ "$(state)" = "$1" ]; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
# The console's descendant whose command line names $1.
helper() {
  local p
  for p in $(pstree -p -T "$console" | grep -o '([0-9]*)' | tr -d '()'); do
    if tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q "$1"; then
      echo "$p"
      return
    fi
  done
  echo 0
}
mb() { awk -v kb="$(rss_kb "$1")" 'BEGIN { printf "%.1f", kb / 1024 }'; }
row() {
  local buffers
  buffers=$(grep -c 'memfd:WebKitSharedMemory' "/proc/$console/maps" || true)
  printf '%-10s %10.1f %10.1f %10.1f %10d\n' "$1" "$(mb "$console")" "$(mb "$(helper WebKitWebProcess)")" \
    "$(mb "$(helper WebKitNetworkProcess)")" "$buffers"
}

"$brimal" >"$work/console.out" 2>"$work/console.err" &
console=$!
pids+=("$console")
wait_for 600 is_state shown || fail "the console's window never showed: $(cat "$work/console.err")"
sleep 10  # the page loaded and settled

echo "program: $brimal"
printf '%-10s %10s %10s %10s %10s\n' cycle "brimal MB" "web MB" "network MB" buffers
row 0
start=$(date +%s)
for i in $(seq "$cycles"); do
  "$xwindow" close Brimal || fail "cycle $i: no window to close"
  wait_for 100 is_state hidden || fail "cycle $i: closing did not hide the window: $(state)"
  sleep 0.3
  "$brimal" >>"$work/second.out" 2>>"$work/second.err" || fail "cycle $i: second launch exited $?"
  wait_for 100 is_state shown || fail "cycle $i: the second launch did not show the window: $(state)"
  sleep 0.3
  kill -0 "$console" 2>/dev/null || fail "cycle $i: the console ended"
  [ $(( i % every )) -ne 0 ] || row "$i"
done
echo "$cycles cycles in $(( $(date +%s) - start )) s"
sleep 20
row rest
kill -TERM "$console"
wait "$console" || fail "the console exited $? on SIGTERM"
