#!/usr/bin/env bash
# Scripts reading a station through the console window, run under Xvfb with
# the web engine's mock camera, a simulated machine and a crop saved for
# station 1 (calibration_page.js binds the camera and opens no view):
#   tests/desktop/window_station_stream.sh BRIMAL_WINDOW_TEST X_WINDOW BRIMAL_SIM
# A screenshot and the station's live stream asked for at once need more
# than one of the page's imaging workers, and the window's engine lets only
# one thread use WebGL: both answer with pictures, not 503, and the stream
# keeps bringing frames. Set BRIMAL_WINDOW_SHOTS=DIR to keep the pictures.
set -euo pipefail
brimal=$1
sim=$3
here=$(cd "$(dirname "$0")" && pwd)
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY: run under xvfb-run" >&2; exit 1; }

. "$here/window_test_lib.sh"
shots=${BRIMAL_WINDOW_SHOTS:-$work}

start_sim "$sim"

{ echo 'window.brimalCalibration = { machine: "BR1A2B3C", station: 1, camera: { width: 1280, height: 720 }, quad: null, noOpen: true };'
  cat "$here/calibration_page.js"; } >"$work/page.js"
BRIMAL_TEST_REQUESTS=$work/requests BRIMAL_TEST_REPORT=$work/report BRIMAL_MOCK_CAMERA=1 BRIMAL_TEST_SERIALS=$serial \
  BRIMAL_TEST_SCRIPT=$work/page.js "$brimal" >"$work/console.out" 2>"$work/console.err" &
console=$!
pids+=("$console")
wait_for 600 grep -q '^probe {"ready"' "$work/report" 2>/dev/null ||
  fail "the page never bound the camera: $(sed -n 's/^probe //p' "$work/report" 2>/dev/null | tail -n 3) $(tail -n 5 "$work/console.err")"

api=http://127.0.0.1:9099/BR1A2B3C
# The page answers screenshots once its stream coordinator runs, a moment after it is bound.
answers() { [ "$(curl -sS -m 30 -o "$work/first.png" -w '%{http_code}' "$api/1/capture?use_current_preview=0")" = 200 ]; }
wait_for 50 answers || fail "the page answers no screenshot: $(head -c 200 "$work/first.png")"
curl -sS -m 60 -o "$shots/capture.png" -w '%{http_code} %{content_type}' "$api/1/capture?use_current_preview=0" >"$work/capture.code" &
capture=$!
curl -sS -m 8 -D "$work/stream.head" -o "$work/stream" "$api/1/stream.mjpeg?fps=5" || true
wait "$capture" || true
code=$(cat "$work/capture.code")
[ "$code" = "200 image/png" ] || fail "the screenshot answered $code: $(head -c 200 "$shots/capture.png")"
echo "screenshot: $(identify -format '%wx%h' "$shots/capture.png")"
status=$(head -n 1 "$work/stream.head" | tr -d '\r')
frames=$(grep -a -c '^Content-Type: image/' "$work/stream" || true)
echo "station stream: $status, $frames frames in 8 s"
[ "$frames" -ge 3 ] || fail "the station stream brought $frames frames ($status): $(head -c 200 "$work/stream")"
# The last whole frame, to look at.
python3 - "$work/stream" "$shots/stream-frame.jpg" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
end = data.rfind(b'\xff\xd9')
start = data.rfind(b'\xff\xd8\xff', 0, end)
open(sys.argv[2], 'wb').write(data[start:end + 2])
PY
echo "stream frame: $(identify -format '%wx%h' "$shots/stream-frame.jpg")"
check_requests "$work/requests"
kill -TERM "$console"
wait_for 200 bash -c "! kill -0 $console 2>/dev/null" || fail "the console did not end after SIGTERM"
echo "ok"
