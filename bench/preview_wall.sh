#!/usr/bin/env bash
# A 20-station preview wall in the desktop window, fed at 12 frames per second:
# the frames each tile shows against the 12 it asks for, the CPU the preview
# process (with its web engine's processes) uses, and, each minute of a long
# run, the memory of the wall's three processes and the streams the tiles
# opened again without being asked. Run by hand, under Xvfb and the port-9099
# lock (or in a network namespace of its own):
#   flock /tmp/brimal-9099.lock xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" bench/preview_wall.sh BUILD_DIR [seconds=20] [frame size=1080x2400]
# The poster posts JPEG frames of the frame size (1080x2400 is about a camera
# picture; 214x475 a station at the camera's native density) with noise to
# brimal-harness on 127.0.0.1:9099. Runs of a minute or more print one line
# per minute (BRIMAL_BENCH_STEP seconds); a process whose memory passes
# BRIMAL_BENCH_RSS_LIMIT_MB (4096) ends the run.
set -euo pipefail
build=$1 seconds=${2:-20} size=${3:-1080x2400}
limit_mb=${BRIMAL_BENCH_RSS_LIMIT_MB:-4096}
here=$(cd "$(dirname "$0")" && pwd)
poster=$here/../frontend/tests/browser/preview/streamPoster.mjs
work=$(mktemp -d)
pids=()
trap 'disown -a; for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR=$work/run HOME=$work XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache

"$build/tests/harness/brimal-harness" --listen 127.0.0.1:9099 --serial /dev/null >"$work/harness.out" 2>/dev/null &
pids+=($!)
node "$poster" --api http://127.0.0.1:9099 --size "$size" --prepare 20 ${BRIMAL_BENCH_NOISE-"--noise"} >"$work/poster.out" 2>&1 &
pids+=($!)
# Every station's frames made first: a stream that waited for them would
# count against the wall.
for _ in $(seq 600); do grep -q 'poster ready' "$work/poster.out" && break; sleep 0.2; done
stations=$(seq -s, 1 20 | sed "s/\([0-9][0-9]*\)/\1:${size%x*}:${size#*x}/g")
"$build/brimal" --preview-wall --device-id=A1B2C3 --stations="$stations" >/dev/null 2>&1 &
wall=$!
pids+=("$wall")
sleep 10   # every tile started, first frames made and shown

# The wall and its descendants (the web engine's processes).
family() { pstree -p -T "$wall" | grep -o '([0-9]*)' | tr -d '()'; }
# CPU time (utime + stime, in clock ticks) of the wall and its descendants.
ticks() {
  local total=0 p
  for p in $(family); do
    [ -r "/proc/$p/stat" ] && total=$(( total + $(awk '{print $14 + $15}' "/proc/$p/stat") ))
  done
  echo "$total"
}
# Resident memory in MB of the wall's process whose name starts with $1.
rss_mb() {
  local p kb=0
  for p in $(family); do
    [[ "$(cat "/proc/$p/comm" 2>/dev/null)" == "$1"* ]] || continue
    kb=$(( kb + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0) ))
  done
  echo $(( kb / 1024 ))
}
# Streams the tiles opened beyond their first: the poster names each stream
# it starts feeding, and a stream a tile gave up on ends with it.
reconnects() { echo $(( $(grep -c '^stream ' "$work/poster.out" || true) - 20 )); }

# The memory watch: a process over the limit ends the wall at once.
(
  while sleep 1; do
    for name in brimal WebKitWebProces WebKitNetworkPr; do
      mb=$(rss_mb "$name")
      [ "$mb" -le "$limit_mb" ] && continue
      echo "stopped: $name at $mb MB passed $limit_mb MB" >"$work/over"
      kill -KILL $(family) 2>/dev/null
      exit 0
    done
  done
) &
pids+=($!)

hz=$(getconf CLK_TCK)
step=${BRIMAL_BENCH_STEP:-60}
interval=$(( seconds < step ? seconds : step ))
window=$(( seconds < 60 || interval < 15 ? interval : 15 ))   # the sampler's part of each interval
before=$(ticks)
elapsed=0
while [ "$elapsed" -lt "$seconds" ]; do
  sleep $(( interval - window ))
  /usr/bin/python3 "$here/preview_wall_sampler.py" "$window" 10 2 20 1280 800 >"$work/fps.txt"
  elapsed=$(( elapsed + interval ))
  brimal=$(rss_mb brimal) web=$(rss_mb WebKitWebProces) network=$(rss_mb WebKitNetworkPr)
  [ -e "$work/over" ] && { cat "$work/over"; exit 1; }
  printf 'after %4d s: RSS brimal %5d MB, web %5d MB, network %5d MB; %s; unasked reconnects %d\n' \
    "$elapsed" "$brimal" "$web" "$network" \
    "$(awk '/^tile/ { n++; sum += $3; if (min == "" || $3 < min) min = $3; if ($3 > max) max = $3 } END { printf "frames shown per tile %.1f to %.1f per second, mean %.1f", min, max, sum / n }' "$work/fps.txt")" \
    "$(reconnects)"
done
after=$(ticks)
cat "$work/fps.txt"
echo "poster: $(grep 'posted per stream' "$work/poster.out" | tail -n 1)"
echo "frames: $size JPEG, quality 88"
awk -v t=$(( after - before )) -v hz="$hz" -v s="$seconds" 'BEGIN { printf "preview process CPU: %.0f %% of one core\n", 100 * t / hz / s }'
awk '/^tile/ { n++; sum += $3; if ($3 > 0.5) live++ } END { printf "tiles live: %d of %d, mean %.1f frames per second (asked for 12)\n", live, n, sum / n }' "$work/fps.txt"
echo "unasked reconnects: $(reconnects)"
