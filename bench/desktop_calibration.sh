#!/usr/bin/env bash
# The calibration view in the desktop window (WebKitGTK under Xvfb, the web
# engine's mock camera, a simulated machine), run by hand:
#
#   bench/desktop_calibration.sh BUILD_DIR [seconds per phase=8] [camera sizes=1280x720,1920x1080,default]
#
# For each camera size ("default": the size the view opens without a saved
# crop) the console opens station 1's calibration view, then:
#   idle      the enhancer left to run: its frames per second and the page's
#             animation frames per second;
#   drag      corner 0 dragged in circles with the X pointer (xdotool, a move
#             every 16 ms) while the enhancer runs: moves the page received,
#             overlay updates (changes of the quad's outline), the time from a
#             move's event to that update and to the next animation frame;
#   paused    the same with the enhancer's uploads and draws skipped (by the
#             test page script), the baseline: the page with the camera
#             playing and no enhancer; then the same pointer path with no
#             button down (hover), held down on the view's header away
#             from the stage, and the page left alone (idle).
# Holds the machine-wide lock of port 9099 while it runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${BRIMAL_BENCH_INNER:-}" ]; then
  [ $# -ge 1 ] || { sed -n '2,16p' "$0" >&2; exit 2; }
  exec flock /tmp/brimal-9099.lock xvfb-run -a -s "-screen 0 1280x800x24 -noreset" env BRIMAL_BENCH_INNER=1 "$0" "$@"
fi
build=$(cd "$1" && pwd)
seconds=${2:-8}
sizes=${3:-1280x720,1920x1080,default}
brimal=$build/tests/desktop/brimal-window-test
sim=$build/tests/sim/brimal-sim
page=$here/../tests/desktop/calibration_page.js
command -v xdotool >/dev/null || { echo "xdotool is missing: run scripts/install-deps" >&2; exit 1; }

. "$here/../tests/desktop/window_test_lib.sh"

reports() { sed -n 's/^probe //p' "$run/report" 2>/dev/null; }
lines() { reports | wc -l; }
has() { reports | tail -n +"$(( $2 + 1 ))" | grep -q "^{\"$1\":"; }
last() { reports | tail -n +"$(( $2 + 1 ))" | grep "^{\"$1\":" | tail -n 1; }
py() { python3 -c 'import json, sys; r = json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }

# Corner 0 in circles of 30 pixels around a point 30 pixels inside it, for
# $seconds, one move every 16 ms; then released where it started. With a
# third argument "hover" the pointer makes the same moves with no button down.
circles() {
  local x=$1 y=$2 down=mousedown up=mouseup args=()
  [ "${3:-}" != hover ] || { down=sleep; up=sleep; }
  args+=(mousemove "$x" "$y" sleep 0.3 "$down" 1 sleep 0.1)
  args+=($(python3 -c '
import math, sys
x, y, s = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
cx, cy = x + 30, y + 30
out = []
for i in range(int(s * 62.5)):
    a = math.pi * 1.25 + i * 2 * math.pi / 60
    out += ["mousemove", str(round(cx + 30 * math.cos(a) * 1.41)), str(round(cy + 30 * math.sin(a) * 1.41)), "sleep", "0.016"]
print(" ".join(out))' "$x" "$y" "$seconds"))
  args+=(mousemove "$x" "$y" sleep 0.3 "$up" 1)
  xdotool "${args[@]}"
}

summary() {
  python3 - "$@" <<'EOF'
import json, statistics, sys
label, rows = sys.argv[1], [json.loads(l)["second"] for l in sys.argv[2:] if l]
rows = rows[1:-1] or rows  # the partial seconds at the edges left out
def med(key):
    values = [r[key] for r in rows]
    return statistics.median(values) if values else float("nan")
def q(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))] if values else float("nan")
upd = [v for r in rows for v in r["moveToUpdate"]]
frm = [v for r in rows for v in r["moveToFrame"]]
print(f"{label:24s} enhancer {med('enhancer'):5.1f}/s  page frames {med('frames'):5.1f}/s  "
      f"10 ms timer {med('ticks'):5.1f}/s (longest gap {med('longestGap'):5.1f} ms)  moves {med('moves'):5.1f}/s  "
      f"updates {med('updates'):5.1f}/s  move->update {q(upd, .5):6.1f} / {q(upd, .95):6.1f} ms  "
      f"move->frame {q(frm, .5):6.1f} / {q(frm, .95):6.1f} ms  (median / p95, {len(rows)} s)")
EOF
}

IFS=, read -r -a size_list <<<"$sizes"
for size in "${size_list[@]}"; do
  run=$work/$size
  mkdir -p "$run/run"
  export XDG_RUNTIME_DIR=$run/run HOME=$run XDG_DATA_HOME=$run/data XDG_CACHE_HOME=$run/cache
  chmod 700 "$run/run"
  camera=null
  [ "$size" = default ] || camera="{ width: ${size%x*}, height: ${size#*x} }"
  { echo "window.brimalCalibration = { machine: \"BR1A2B3C\", station: 1, camera: $camera, quad: null };"
    cat "$page"; } >"$run/page.js"
  "$sim" --id BR1A2B3C --name Line-A --stations 1,2 >"$run/sim.out" 2>"$run/sim.err" &
  simpid=$!
  pids+=("$simpid")
  wait_for 100 test -s "$run/sim.out" || { echo "brimal-sim printed no path" >&2; exit 1; }
  BRIMAL_TEST_REPORT=$run/report BRIMAL_MOCK_CAMERA=1 BRIMAL_TEST_SERIALS=$(head -n 1 "$run/sim.out") \
    BRIMAL_TEST_SCRIPT=$run/page.js "$brimal" >"$run/console.out" 2>"$run/console.err" &
  console=$!
  pids+=("$console")
  if ! wait_for 1200 has view 0; then
    echo "$size: the view never played: $(reports | grep -v '^{"mouse"' | tail -n 2)" >&2
    kill -TERM "$console" "$simpid" 2>/dev/null || true
    wait "$console" "$simpid" 2>/dev/null || true
    continue
  fi
  view=$(last view 0)
  echo "== camera $size: view opened at $(py "$view" 'r["view"]["frame"]')"
  sleep 2

  mark=$(lines); sleep "$seconds"
  summary "idle" $(reports | tail -n +"$(( mark + 1 ))" | grep '^{"second":')

  mark=$(lines)
  xdotool mousemove 640 420
  wait_for 50 has mouse "$mark" || { echo "the page saw no pointer move" >&2; exit 1; }
  mouse=$(last mouse "$mark")
  dx=$(py "$mouse" '640 - round(r["mouse"]["x"])'); dy=$(py "$mouse" '420 - round(r["mouse"]["y"])')
  x=$(py "$view" "round(r['view']['corners'][0]['x']) + $dx"); y=$(py "$view" "round(r['view']['corners'][0]['y']) + $dy")

  mark=$(lines); circles "$x" "$y"; sleep 1.2
  summary "drag, enhancer on" $(reports | tail -n +"$(( mark + 1 ))" | grep '^{"second":')
  end=$(last second "$mark")
  echo "   corner 0 after the release: $(py "$end" "'(%.1f, %.1f), pointer at (%d, %d)' % (r['second']['corners'][0]['x'] + $dx, r['second']['corners'][0]['y'] + $dy, $x, $y)")"

  mark=$(lines); xdotool key F9
  wait_for 30 has paused "$mark" || { echo "F9 paused nothing" >&2; exit 1; }
  sleep 1
  mark=$(lines); circles "$x" "$y"; sleep 1.2
  summary "drag, enhancer paused" $(reports | tail -n +"$(( mark + 1 ))" | grep '^{"second":')
  mark=$(lines); circles "$x" "$y" hover; sleep 1.2
  summary "hover, enhancer paused" $(reports | tail -n +"$(( mark + 1 ))" | grep '^{"second":')
  # The same drag on the view's header, away from the stage (nothing to move).
  mark=$(lines); circles 420 $(( 15 + dy )); sleep 1.2
  summary "drag on the header" $(reports | tail -n +"$(( mark + 1 ))" | grep '^{"second":')
  mark=$(lines); sleep "$seconds"
  summary "idle, enhancer paused" $(reports | tail -n +"$(( mark + 1 ))" | grep '^{"second":')

  kill -TERM "$console" "$simpid" 2>/dev/null || true
  wait "$console" "$simpid" 2>/dev/null || true
done
