#!/usr/bin/env bash
# The preview windows in the desktop window, run under Xvfb with a 1920x1080
# screen, holding the port-9099 lock:
#   tests/desktop/preview_windows.sh BRIMAL BRIMAL_HARNESS POSTER
# POSTER is the test stream poster (frontend/tests/browser/preview/streamPoster.mjs),
# run with node against brimal-harness on 127.0.0.1:9099 (the preview windows'
# fixed API address). Checks, by screenshots of the screen:
#   - a station preview of 1080 x 2340 is fitted to 439 x 950 and centred, and
#     shows its station's stream;
#   - a second launch with the same arguments exits 0 and leaves the one window;
#   - after the server ends the preview notices it, and shows the stream again
#     once a server comes back;
#   - a stream that stops while the server stays up (the poster pauses its
#     frames) is noticed, and shown again once frames come back;
#   - a preview of a machine whose id is no plain token (a blank and CJK
#     characters) opened while its camera is still to give a first frame (the
#     poster paused) waits on its one request for 8 s instead of giving up,
#     and shows the stream once frames come;
#   - walls of 4 and 20 stations show every tile's stream; when the wall's
#     streams stop and are retried, the relay holds no more connections to the
#     API than the wall has tiles, and every tile is live again once frames
#     come back;
#   - a stream whose frames are all the same picture (a still scene) is read
#     on and on: the preview keeps taking its frames on its one stream;
#   - the API refused none of the windows' requests (they read the streams
#     through the shell's stream relay, without an Origin).
set -euo pipefail
brimal=$1 harness=$2 poster=$3
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY: run under xvfb-run" >&2; exit 1; }

. "$(dirname "$0")/window_test_lib.sh"

keep_shots() { if [ -n "${BRIMAL_PREVIEW_SHOTS:-}" ]; then cp "$work"/*.png "$BRIMAL_PREVIEW_SHOTS"/ 2>/dev/null || true; fi; }
fail() { echo "FAIL: $*" >&2; keep_shots; exit 1; }
shot() { import -window root "$work/$1.png"; }
pixel() { pixel_at "$work/$1.png" "$2" "$3"; }
colour_of() { node -e "import('$poster').then((m) => console.log(m.stationColour($1).join(',')))"; }
near() { # near "r,g,b" "r,g,b"
  local IFS=,; local a=($1) b=($2)
  for i in 0 1 2; do local d=$(( a[i] - b[i] )); [ "${d#-}" -le 14 ] || return 1; done
}
# shows NAME X Y STATION: a fresh screenshot shows that station's colour at (X, Y)
shows() { shot "$1" && near "$(pixel "$1" "$2" "$3")" "$(colour_of "$4")"; }
shows_not() { shot "$1" && ! near "$(pixel "$1" "$2" "$3")" "$(colour_of "$4")"; }

start_harness() {
  "$harness" --listen 127.0.0.1:9099 --serial /dev/null --request-log "$work/requests" >"$work/harness.out" 2>"$work/harness.err" &
  harness_pid=$!
  pids+=("$harness_pid")
  wait_for 100 grep -q '^listening on' "$work/harness.out" || fail "brimal-harness did not listen: $(cat "$work/harness.err")"
}
stop() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

start_harness
# The frames of every station the test shows are made before it starts: a
# loaded machine's ImageMagick could otherwise keep a first frame past the
# waits below.
node "$poster" --api http://127.0.0.1:9099 --size 1080x2400 --prepare 20 >"$work/poster.out" 2>&1 &
poster_pid=$!
pids+=("$poster_pid")
wait_for 1200 grep -q 'poster ready' "$work/poster.out" || fail "the poster did not start: $(cat "$work/poster.out")"

# ---- station preview ----
preview_args=(--station-preview --device-id=A1B2C3 --station-id=3 --width=1080 --height=2340)
"$brimal" "${preview_args[@]}" >"$work/preview.out" 2>"$work/preview.err" &
preview=$!
pids+=("$preview")
wait_for 300 shows preview 960 640 3 || fail "the station preview never showed station 3's stream ($(pixel preview 960 640))"
# The window: the non-black region of the screen, once the page has fitted
# and centred it.
fitted() {
  shot fitted
  read -r w h x y <<<"$(convert "$work/fitted.png" -fuzz 3% -trim -format '%w %h %X %Y' info: | tr -d '+')"
  [ "$w" -ge 438 ] && [ "$w" -le 440 ] && [ "$h" -ge 949 ] && [ "$h" -le 951 ] &&
    [ $(( x + w / 2 - 960 )) -ge -2 ] && [ $(( x + w / 2 - 960 )) -le 2 ] &&
    [ $(( y + h / 2 - 540 )) -ge -2 ] && [ $(( y + h / 2 - 540 )) -le 2 ]
}
wait_for 100 fitted || fail "the preview is ${w}x${h} at ${x},${y}, not 439x950 centred"
echo "station preview: ${w}x${h} at ${x},${y}"

"$brimal" "${preview_args[@]}" >"$work/second.out" 2>"$work/second.err" || fail "second launch exited $?: $(cat "$work/second.err")"
kill -0 "$preview" || fail "the preview ended on a second launch"
shows preview-second 960 640 3 || fail "the preview is gone after a second launch"
echo "second launch: exit 0, the preview stays"

stop "$harness_pid"
wait_for 150 shows_not preview-ended 960 640 3 || fail "the preview kept the stream's picture after the server ended"
echo "server ended: the preview noticed ($(pixel preview-ended 960 640) at the centre)"
sleep 1.5
shot preview-notice
sleep 1.5
start_harness
wait_for 300 shows preview-back 960 640 3 || fail "the preview did not show the stream again after the server came back"
echo "server back: the preview shows the stream again"

kill -USR2 "$poster_pid"
wait_for 150 shows_not preview-stalled 960 640 3 || fail "the preview kept a stopped stream's picture"
echo "stream stopped: the preview noticed ($(pixel preview-stalled 960 640) at the centre)"
sleep 1
shot preview-stalled-notice
kill -HUP "$poster_pid"
wait_for 300 shows preview-resumed 960 640 3 || fail "the preview did not show the stream again after frames came back"
echo "frames back: the preview shows the stream again"
stop "$preview"

# ---- a camera still opening ----
# The API answers a stream only with its first frame, which it waits up to
# 12 s for; the preview must keep its one request (the same connection to the
# API) meanwhile.
api_ports() { # the local ports of the connections to the API of process $1 and its descendants
  local p
  for p in $(pstree -p -T "$1" | grep -o '([0-9]*)' | tr -d '()'); do
    ss -tnpH state established '( dport = :9099 )' | { grep "pid=$p," || true; } | awk '{print $3}'
  done | sort | tr '\n' ' '
}
asks() { [ -n "$(api_ports "$1")" ]; }
kill -USR2 "$poster_pid"
"$brimal" --station-preview "--device-id=机台 A-1" --station-id=5 --width=1080 --height=2340 >"$work/cold.out" 2>"$work/cold.err" &
cold=$!
pids+=("$cold")
wait_for 300 asks "$cold" || fail "the preview of machine '机台 A-1' never asked the API for its stream ($(tail -n 3 "$work/cold.err"))"
first=$(api_ports "$cold")
sleep 8
now=$(api_ports "$cold")
[ "$now" = "$first" ] || fail "the preview gave up on a stream whose first frame was still to come (connection $first, 8 s later ${now:-none})"
kill -HUP "$poster_pid"
wait_for 300 shows preview-cold 960 640 5 || fail "the preview did not show the stream once its first frame came ($(pixel preview-cold 960 640))"
echo "camera still opening: one request waited 8 s for the first frame, then the stream showed"
stop "$cold"

# ---- preview walls ----
# Connections to the API held by process $1 and its descendants.
api_connections() {
  local p count=0
  for p in $(pstree -p -T "$1" | grep -o '([0-9]*)' | tr -d '()'); do
    count=$(( count + $(ss -tnpH state established '( dport = :9099 )' | grep -c "pid=$p," || true) ))
  done
  echo "$count"
}

# wall N COLUMNS ROWS: a wall of stations 1..N of 1080 x 2340 laid out in
# COLUMNS x ROWS; every tile must show its station's colour in its middle.
wall() {
  local n=$1 columns=$2 rows=$3 needed=$1 stations
  stations=$(seq -s, 1 "$n" | sed 's/\([0-9][0-9]*\)/\1:1080:2340/g')
  "$brimal" --preview-wall --device-id=A1B2C3 --stations="$stations" >"$work/wall.out" 2>"$work/wall.err" &
  local wall_pid=$!
  pids+=("$wall_pid")
  # The wall's window keeps its first size, 1280 x 800 at the top left: with no
  # window manager under Xvfb it is not made full screen.
  local cell_w=$(( (1280 - 2 * (columns - 1)) * 10 / columns )) cell_h=$(( (800 - 2 * (rows - 1)) * 10 / rows ))
  local format="" expected=()
  for i in $(seq 0 $(( n - 1 ))); do
    local cx=$(( ((i % columns) * (cell_w + 20) + cell_w / 2) / 10 )) cy=$(( ((i / columns) * (cell_h + 20) + cell_h * 6 / 10) / 10 ))
    format+="%[fx:int(255*p{$cx,$cy}.r)],%[fx:int(255*p{$cx,$cy}.g)],%[fx:int(255*p{$cx,$cy}.b)] "
    expected+=("$(colour_of $(( i + 1 )))")
  done
  live_tiles() {
    shot "wall-$n"
    local shown=($(convert "$work/wall-$n.png" -format "$format" info:)) live=0
    for i in $(seq 0 $(( n - 1 ))); do near "${shown[i]}" "${expected[i]}" && live=$(( live + 1 )); done
    echo "$live" >"$work/live"
    [ "$live" -ge "$needed" ]
  }
  # Tiles start 140 ms apart; give the last one time for its first frame.
  for _ in $(seq 40); do live_tiles && break; sleep 0.5; done
  sleep 2
  live_tiles || fail "wall of $n: $(cat "$work/live") of $n tiles show their stream"
  echo "wall of $n: $(cat "$work/live") of $n tiles show their stream, $(api_connections "$wall_pid") connections to the API"

  # The streams stop: every tile notices and retries, and each aborted stream
  # lets go of its connection (a leak would pile up past one per tile).
  kill -USR2 "$poster_pid"
  local most=0 now
  for _ in $(seq 60); do
    now=$(api_connections "$wall_pid")
    [ "$now" -gt "$most" ] && most=$now
    sleep 0.25
  done
  shot "wall-$n-stopped"
  [ "$most" -le "$n" ] || fail "wall of $n: $most connections to the API while its streams were retried"
  kill -HUP "$poster_pid"
  for _ in $(seq 60); do live_tiles && break; sleep 0.5; done
  live_tiles || fail "wall of $n: $(cat "$work/live") of $n tiles live again after frames came back"
  now=$(api_connections "$wall_pid")
  [ "$now" -le "$n" ] || fail "wall of $n: $now connections to the API after its streams came back"
  echo "wall of $n: streams stopped and came back: at most $most connections meanwhile, $(cat "$work/live") of $n tiles live again"
  stop "$wall_pid"
}
wall 4 4 1
wall 20 10 2

# ---- a still scene ----
# Every frame the very picture shown: the element has nothing new to load,
# and the preview must still ask for the next frame. One that waited for the
# element would stand still, the relay would close its idle stream after 10 s,
# and the poster would see it end.
stop "$poster_pid"
node "$poster" --api http://127.0.0.1:9099 --size 1080x2400 --still --prepare 3 >"$work/still.out" 2>&1 &
poster_pid=$!
pids+=("$poster_pid")
wait_for 1200 grep -q 'poster ready' "$work/still.out" || fail "the still poster did not start: $(cat "$work/still.out")"
"$brimal" "${preview_args[@]}" >"$work/still-preview.out" 2>"$work/still-preview.err" &
still=$!
pids+=("$still")
wait_for 300 shows preview-still 960 640 3 || fail "the preview never showed the still stream ($(pixel preview-still 960 640))"
sleep 20
streams=$(grep -c '^stream ' "$work/still.out" || true)
rate=$(grep 'posted per stream' "$work/still.out" | tail -n 1 | awk '{print $NF}')
[ "$streams" -eq 1 ] && awk -v r="${rate:-0}" 'BEGIN { exit !(r >= 1) }' ||
  fail "a still stream: $streams streams opened, $rate frames a second taken in the last 5 s (the preview stopped reading)"
echo "still scene: one stream, still read 20 s on ($rate frames a second)"
stop "$still"
check_requests "$work/requests"
keep_shots
echo ok
