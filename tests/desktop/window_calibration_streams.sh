#!/usr/bin/env bash
# Opening the calibration view while scripts read the station, in the
# console window under Xvfb with the web engine's mock camera, a simulated
# machine and a crop saved for station 1 at 1280 × 720:
#   tests/desktop/window_calibration_streams.sh BRIMAL_WINDOW_TEST X_WINDOW BRIMAL_SIM [TRIALS]
# The console's imaging draws the station in its workers until the view's
# enhancer needs the page's own WebGL; the window's engine gives WebGL to one
# thread at a time, so the imaging moves to the page's thread. While a script
# reads the station's stream and asks for a screenshot every 100 ms, the view
# is opened (F7 to calibration_page.js); in each trial, with a fresh console
# (the move happens once in a page's life):
#   - the stream goes on: its connection is still open when the trial ends,
#     and parts keep coming after the view plays;
#   - every screenshot answers 200 with a PNG;
#   - the view's enhancer draws its picture.
set -euo pipefail
brimal=$1
sim=$3
trials=${4:-3}
here=$(cd "$(dirname "$0")" && pwd)
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY: run under xvfb-run" >&2; exit 1; }
command -v xdotool >/dev/null || { echo "xdotool is missing: run scripts/install-deps" >&2; exit 1; }

. "$here/window_test_lib.sh"

last_report() { sed -n 's/^probe //p' "$work/report" 2>/dev/null | grep "^{\"$1\":" | tail -n 1; }
has_report() { [ -n "$(last_report "$1")" ]; }
py() { python3 -c 'import json, sys; r = json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }
now_ms() { date +%s%3N; }

start_sim "$sim"

{ echo 'window.brimalCalibration = { machine: "BR1A2B3C", station: 1, camera: { width: 1280, height: 720 }, quad: null, noOpen: true };'
  cat "$here/calibration_page.js"; } >"$work/page.js"
api=http://127.0.0.1:9099/BR1A2B3C

# Screenshots, one begun every 100 ms until the file $1 exists; each one's
# status and media type is a line of $2, a failure's body is kept beside it.
ask_screenshots() {
  local n=0
  while [ ! -e "$1" ]; do
    n=$((n + 1))
    { code=$(curl -sS -m 40 -o "$2.$n" -w '%{http_code} %{content_type}' "$api/1/capture" 2>&1) || true
      echo "$code" >>"$2" 2>/dev/null
      [ "${code%% *}" != 200 ] || rm -f "$2.$n"; } &
    sleep 0.1
  done
  wait
}

# The page answers screenshots once its stream coordinator runs.
answers() { [ "$(curl -sS -m 30 -o "$dir/first.png" -w '%{http_code}' "$api/1/capture")" = 200 ]; }

failures=()
for trial in $(seq "$trials"); do
  dir=$work/trial-$trial
  mkdir -p "$dir"
  rm -f "$work/report"
  XDG_DATA_HOME=$dir/data BRIMAL_TEST_REQUESTS=$dir/requests BRIMAL_TEST_REPORT=$work/report BRIMAL_MOCK_CAMERA=1 \
    BRIMAL_TEST_SERIALS=$serial BRIMAL_TEST_SCRIPT=$work/page.js "$brimal" >"$dir/console.out" 2>"$dir/console.err" &
  console=$!
  pids+=("$console")
  wait_for 600 grep -q '^probe {"ready"' "$work/report" 2>/dev/null ||
    fail "trial $trial: the page never bound the camera: $(tail -n 3 "$work/report" 2>/dev/null) $(tail -n 5 "$dir/console.err")"
  wait_for 50 answers || fail "trial $trial: the page answers no screenshot: $(head -c 200 "$dir/first.png")"

  curl -sS -N -o "$dir/stream" "$api/1/stream.mjpeg" 2>"$dir/stream.err" &
  stream=$!
  pids+=("$stream")
  ask_screenshots "$dir/stop" "$dir/codes" &
  shooter=$!
  pids+=("$shooter")
  wait_for 100 bash -c "[ \$(grep -a -c '^Content-Type: image/' '$dir/stream' 2>/dev/null || echo 0) -ge 3 ]" ||
    fail "trial $trial: the stream brought no frames before the view: $(head -c 200 "$dir/stream") $(cat "$dir/stream.err")"
  asked=$(now_ms)
  xdotool key F7
  wait_for 600 has_report view || fail "trial $trial: the view never played: $(tail -n 3 "$work/report") $(tail -n 5 "$dir/console.err")"
  shown=$(now_ms)
  view=$(last_report view)
  # Reading and asking go on a while after the view plays.
  sleep 8
  touch "$dir/stop"
  wait "$shooter"
  ended=$(now_ms)
  alive=yes
  kill -0 "$stream" 2>/dev/null || alive=no
  kill "$stream" 2>/dev/null || true
  wait "$stream" 2>/dev/null || true

  summary=$(python3 - "$dir/stream" "$asked" "$shown" "$ended" <<'PY'
import re, sys
data = open(sys.argv[1], 'rb').read()
asked, shown, ended = (int(v) for v in sys.argv[2:5])
stamps = [int(m) for m in re.findall(rb'X-Brimal-Timestamp-Ms: (\d+)', data)]
after = [t for t in stamps if t > shown]
gaps = [b - a for a, b in zip(stamps, stamps[1:]) if b > asked]
print(f"{len(stamps)} parts, {len(after)} after the view played, longest gap from F7 {max(gaps, default=0)} ms, "
      f"last part {ended - stamps[-1] if stamps else -1} ms before the end")
print(len(after))
PY
)
  parts_after=$(tail -n 1 <<<"$summary")
  total=$(wc -l <"$dir/codes")
  bad=$(grep -v -c '^200 image/png$' "$dir/codes" || true)
  errors=$(grep -c '^served [^ ]* POST /internal/camera/stream/error$' "$dir/requests" || true)
  echo "trial $trial: view asked, playing after $((shown - asked)) ms; stream $(head -n 1 <<<"$summary"), still open: $alive;" \
       "screenshots $((total - bad))/$total answered 200; page's error posts: $errors; view's control error: \"$(py "$view" 'r["view"]["controlError"]')\""
  if [ "$bad" -gt 0 ]; then
    echo "  screenshot answers: $(sort "$dir/codes" | uniq -c | paste -sd ';')"
    for body in "$dir"/codes.*; do [ -e "$body" ] && { echo "  e.g. $(head -c 200 "$body")"; break; }; done
  fi
  # The view's enhancer draws, beside the streams.
  seconds=$(sed -n 's/^probe //p' "$work/report" | grep '^{"second":' || true)
  echo "  the view's seconds: $(python3 -c 'import json, sys; print(" ".join("%s/s (page held %d ms)" % (s["enhancer"], s["longestGap"]) for s in (json.loads(l)["second"] for l in sys.stdin if l.strip())))' <<<"$seconds")"
  [ "$(python3 -c 'import json, sys; print(any(json.loads(l)["second"]["enhancer"] > 0 for l in sys.stdin if l.strip()))' <<<"$seconds")" = True ] ||
    failures+=("trial $trial: the enhancer drew nothing")
  [ "$alive" = yes ] || failures+=("trial $trial: the stream ended")
  [ "$parts_after" -ge 2 ] || failures+=("trial $trial: $parts_after parts after the view played")
  [ "$bad" -eq 0 ] || failures+=("trial $trial: $bad of $total screenshots failed")
  check_requests "$dir/requests" >/dev/null

  kill -TERM "$console"
  wait_for 200 bash -c "! kill -0 $console 2>/dev/null" || fail "trial $trial: the console did not end after SIGTERM"
  wait "$console" 2>/dev/null || true
done
[ "${#failures[@]}" -eq 0 ] || fail "$(printf '%s; ' "${failures[@]}")"
echo "ok"
