#!/usr/bin/env bash
# The calibration view in the console window, run under Xvfb with the web
# engine's mock camera and a simulated machine:
#   tests/desktop/window_calibration.sh BRIMAL_WINDOW_TEST X_WINDOW BRIMAL_SIM
# The page script calibration_page.js binds the camera to the machine, opens
# station 1's view through the homing dialog and reports what it shows.
# First with a crop saved for the station (recalibrating; the console's
# camera source then keeps the camera open and draws with the web engine's
# WebGL in its workers), at 1280 × 720 and at 1920 × 1080:
#   - the view plays the camera at the saved size, and the enhancer draws a
#     picture that is neither black nor flat into its shown canvas;
# then without a saved crop, each in a fresh console with its own storage:
#   - the view plays the camera: its frame size, four corners on the stage;
#   - the enhancer draws: WebGL draws into the enhanced canvas each second,
#     and its picture is neither black nor one flat colour;
#   - a corner dragged with the X pointer (xdotool) follows it and the
#     label's points change;
#   - a screenshot of the screen shows a picture in the stage (many colours);
#   - the wheel zooms in, and at that zoom a press inside the quad pans the
#     picture without moving the quad's points;
#   - the page reaches the local API from its own origin: its final preview
#     (a screenshot through the API, answered by the page), the camera routes,
#     a script's screenshot and the camera's live stream, whose frames the
#     page posts; the API refused none of the window's requests.
# Set BRIMAL_WINDOW_SHOTS=DIR to keep the screenshots.
set -euo pipefail
brimal=$1
sim=$3
here=$(cd "$(dirname "$0")" && pwd)
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY: run under xvfb-run" >&2; exit 1; }
command -v xdotool >/dev/null || { echo "xdotool is missing: run scripts/install-deps" >&2; exit 1; }

. "$(dirname "$0")/window_test_lib.sh"
shots=${BRIMAL_WINDOW_SHOTS:-$work}

report_lines() { wc -l <"$work/report" 2>/dev/null || echo 0; }
# The last page report with key $1 after line $2 of the report, as JSON.
last_report() { tail -n +"$(( $2 + 1 ))" "$work/report" 2>/dev/null | sed -n 's/^probe //p' | grep "^{\"$1\":" | tail -n 1; }
has_report() { [ -n "$(last_report "$1" "$2")" ]; }
# Evaluates a Python expression over the JSON report `r` (prints its value).
py() { python3 -c 'import json, sys; r = json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }

start_sim "$sim"

# Starts the console with the page script for a camera ("null": none
# asked for and no saved crop; "{ width: W, height: H }": a camera of that
# size and a crop saved at it), with storage of its own.
start_console() {
  local data=$work/data-$1
  { echo "window.brimalCalibration = { machine: \"BR1A2B3C\", station: 1, camera: $2, quad: null };"
    cat "$here/calibration_page.js"; } >"$work/page.js"
  rm -f "$work/report"
  XDG_DATA_HOME=$data BRIMAL_TEST_REQUESTS=$work/requests-$1 BRIMAL_TEST_REPORT=$work/report BRIMAL_MOCK_CAMERA=1 BRIMAL_TEST_SERIALS=$serial \
    BRIMAL_TEST_SCRIPT=$work/page.js "$brimal" >"$work/console.out" 2>"$work/console.err" &
  console=$!
  pids+=("$console")
}
stop_console() {
  kill -TERM "$console"
  local status=0
  wait_for 200 bash -c "! kill -0 $console 2>/dev/null" || fail "the console did not end after SIGTERM"
  wait "$console" || status=$?
  [ "$status" -eq 0 ] || fail "the console exited $status: $(tail -n 5 "$work/console.err")"
}

# The enhancer draws in the last second measured after $mark. On a loaded
# machine a second may pass without a draw: callers wait for one with draws.
drawing() { second=$(last_report second "$mark"); [ "$(py "$second" 'r["second"]["enhancer"] > 0')" = True ]; }
# A second's report whose enhanced canvas is shown with a picture, neither
# black nor flat.
has_picture() { [ "$(py "$1" 'r["second"]["canvas"]["shown"] and r["second"]["canvas"]["mean"] > 8 and r["second"]["canvas"]["spread"] > 8')" = True ]; }
picture() { drawing && has_picture "$second"; }
# shows_picture WHAT: waits for the enhancer to draw, then for a second with
# its picture. Under load the first draws after opening with a saved crop have
# left the canvas black for a moment before the picture came: say so when the
# first second drawn had none.
shows_picture() {
  wait_for 200 drawing || fail "$1: the enhancer draws nothing: $view $second"
  has_picture "$second" && return 0
  local first=$second
  wait_for 100 picture || fail "$1: the enhanced canvas is not shown, black or flat: $second"
  echo "$1: the first second drawn had no picture ($(py "$first" 'r["second"]["canvas"]')), a later one had"
}

# The last second's report after $mark once the value of the expression $1
# over it is the same in two reports 1.2 s apart (at most about 10 s): on a
# loaded machine the page may take the last wheel clicks or pointer moves
# after a report.
settled() {
  local report value before
  report=$(sleep 1.2; last_report second "$mark")
  for _ in $(seq 8); do
    before=$(py "$report" "$1")
    sleep 1.2
    report=$(last_report second "$mark")
    value=$(py "$report" "$1")
    [ "$value" = "$before" ] && break
  done
  echo "$report"
}

# Recalibrating: a crop saved for the station.
for size in 1280x720 1920x1080; do
  start_console "$size" "{ width: ${size%x*}, height: ${size#*x} }"
  wait_for 1200 has_report view 0 || {
    import -window root "$shots/calibration-saved-$size-failed.png" || true
    fail "saved crop $size: the view never played: $(sed -n 's/^probe //p' "$work/report" 2>/dev/null | grep -v '^{"mouse"' | tail -n 3)"
  }
  view=$(last_report view 0)
  [ "$(py "$view" 'r["view"]["frame"].split(" · ")[0]')" = "${size%x*} × ${size#*x}" ] || fail "saved crop $size: the view plays another size: $view"
  mark=$(report_lines)
  wait_for 100 has_report second "$mark" || fail "saved crop $size: no measurements from the page"
  shows_picture "saved crop $size"
  echo "saved crop $size: enhancer $(py "$second" 'r["second"]["enhancer"]') draws/s, canvas $(py "$second" 'r["second"]["canvas"]'), control error: $(py "$view" 'r["view"]["controlError"]')"
  import -window root "$shots/calibration-saved-$size.png"
  stop_console
done

start_console none null

wait_for 1200 has_report view 0 || {
  import -window root "$shots/calibration-failed.png" || true
  fail "the calibration view never played: $(sed -n 's/^probe //p' "$work/report" 2>/dev/null | grep -v '^{"mouse"' | tail -n 3) $(tail -n 5 "$work/console.err")"
}
view=$(last_report view 0)
echo "view: $view"
[ "$(py "$view" 'len(r["view"]["corners"])')" = 4 ] || fail "the stage has no four corners"

# The enhancer draws: WebGL frames into the enhanced canvas, a picture that is
# neither black nor flat.
mark=$(report_lines)
wait_for 100 has_report second "$mark" || fail "no measurements from the page"
shows_picture "no saved crop"
echo "enhancer: $(py "$second" 'r["second"]["enhancer"]') draws/s, canvas $(py "$second" 'r["second"]["canvas"]')"

# Where the page sits on the screen: a pointer move to a known point, and the
# page's client position of it.
mark=$(report_lines)
xdotool mousemove 640 420
wait_for 50 has_report mouse "$mark" || fail "the page saw no pointer move"
mouse=$(last_report mouse "$mark")
dx=$(py "$mouse" '640 - round(r["mouse"]["x"])')
dy=$(py "$mouse" '420 - round(r["mouse"]["y"])')
echo "page at ($dx, $dy) on the screen"

# Drag corner 0 (top left) 60 and 40 pixels towards the quad's inside.
from_x=$(py "$view" "round(r['view']['corners'][0]['x']) + $dx")
from_y=$(py "$view" "round(r['view']['corners'][0]['y']) + $dy")
to_x=$(( from_x + 60 ))
to_y=$(( from_y + 40 ))
xdotool mousemove "$from_x" "$from_y" sleep 0.2 mousedown 1 sleep 0.1
for i in $(seq 1 12); do xdotool mousemove $(( from_x + 5 * i )) $(( from_y + 40 * i / 12 )) sleep 0.03; done
xdotool sleep 0.2 mouseup 1
mark=$(report_lines)
wait_for 50 has_report second "$mark" || fail "no measurements after the drag"
second=$(settled '[round(r["second"]["corners"][0][k]) for k in "xy"]')
moved=$(py "$second" "abs(r['second']['corners'][0]['x'] + $dx - $to_x) <= 3 and abs(r['second']['corners'][0]['y'] + $dy - $to_y) <= 3")
[ "$moved" = True ] || fail "corner 0 did not follow the pointer to ($to_x, $to_y): $(py "$second" 'r["second"]["corners"]') (page at $dx, $dy)"
[ "$(py "$second" 'r["second"]["label"]')" != "$(py "$view" 'r["view"]["label"]')" ] || fail "the label's points did not change"
echo "dragged corner 0 to ($to_x, $to_y): $(py "$second" 'r["second"]["label"]')"

# The screenshot: the stage shows a picture, not a flat area.
import -window root "$shots/calibration.png"
crop=$(py "$view" "'%dx%d+%d+%d' % (r['view']['stage']['width'], r['view']['stage']['height'], r['view']['stage']['x'] + $dx, r['view']['stage']['y'] + $dy)")
colours=$(convert "$shots/calibration.png" -crop "$crop" +repage -format %k info:)
echo "screenshot: $colours colours in the stage ($crop)"
[ "$colours" -gt 200 ] || fail "the stage shows no picture ($colours colours)"

# The wheel zooms in about the pointer; at that zoom a press inside the quad
# pans the picture: the corners move on the screen, their points stay.
stage_x=$(py "$view" "round(r['view']['stage']['x'] + r['view']['stage']['width'] / 2) + $dx")
stage_y=$(py "$view" "round(r['view']['stage']['y'] + r['view']['stage']['height'] / 2) + $dy")
xdotool mousemove "$stage_x" "$stage_y" sleep 0.2 click 4 sleep 0.1 click 4 sleep 0.1 click 4
mark=$(report_lines)
wait_for 50 has_report second "$mark" || fail "no measurements after the wheel"
zoomed=$(settled 'r["second"]["zoom"]')
echo "wheel: $(py "$zoomed" 'r["second"]["wheel"]') -> zoom $(py "$zoomed" 'r["second"]["zoom"]')"
[ "$(py "$zoomed" 'int(r["second"]["zoom"].rstrip("%")) > 100')" = True ] || fail "the wheel did not zoom in: $zoomed"
xdotool mousedown 1 sleep 0.1
for i in $(seq 1 10); do xdotool mousemove $(( stage_x - 4 * i )) $(( stage_y - 3 * i )) sleep 0.03; done
xdotool sleep 0.2 mouseup 1
mark=$(report_lines)
wait_for 50 has_report second "$mark" || fail "no measurements after the pan"
panned=$(settled 'round(r["second"]["corners"][2]["x"])')
[ "$(py "$panned" 'r["second"]["label"]')" = "$(py "$zoomed" 'r["second"]["label"]')" ] || fail "the pan moved the quad's points"
shift_x=$(python3 -c 'import json, sys; a, b = (json.loads(t)["second"] for t in sys.argv[1:]); print(round(b["corners"][2]["x"] - a["corners"][2]["x"]))' "$zoomed" "$panned")
echo "pan at $(py "$panned" 'r["second"]["zoom"]'): corner 2 moved $shift_x px on the screen"
[ "$shift_x" -le -20 ] || fail "the press inside the quad did not pan the picture: $zoomed -> $panned"
import -window root "$shots/calibration-zoomed.png"

# The page's own requests to the API: the final preview saves the view and
# shows the API's screenshot; the camera routes answer the page (a camera
# that the system cannot drive is a 400, not a refusal).
mark=$(report_lines)
xdotool key F8
wait_for 600 has_report final "$mark" || fail "no final preview: $(tail -n 3 "$work/console.err")"
final=$(last_report final "$mark")
echo "final preview: $final"
[ "$(py "$final" 'isinstance(r["final"]["image"], list) and min(r["final"]["image"]) > 0')" = True ] ||
  fail "the final preview shows no screenshot: $final"
[ "$(py "$final" 'r["final"]["exposure"] == 400 and r["final"]["gain"] == 200')" = True ] ||
  fail "the camera routes did not answer the page: $final"
sleep 0.5
import -window root "$shots/calibration-final.png"
# A script's screenshot and the camera's stream: the page renders and posts them.
api=http://127.0.0.1:9099/BR1A2B3C
code=$(curl -sS -o "$work/capture.png" -w '%{http_code} %{content_type}' "$api/1/capture?use_current_preview=1")
[ "$code" = "200 image/png" ] || fail "the screenshot answered $code: $(head -c 200 "$work/capture.png")"
echo "screenshot: $(identify -format '%wx%h' "$work/capture.png")"
timeout 4 curl -sS -o "$work/stream" "$api/camera/stream.mjpeg?fps=5" || true
frames=$(grep -a -c '^Content-Type: image/' "$work/stream" || true)
echo "camera stream: $frames frames in 4 s"
[ "$frames" -ge 2 ] || fail "the camera stream brought $frames frames: $(head -c 200 "$work/stream")"
for requests in "$work"/requests-*; do check_requests "$requests"; done
for road in "GET /internal/camera/stream/targets" "POST /internal/camera/stream/frame" "POST /internal/camera/capture/result" \
            "GET /BR1A2B3C/1/capture"; do
  grep -q "^served app://main $road\$" "$work/requests-none" || fail "no request of the page's origin: $road"
done
stop_console
echo "ok"
